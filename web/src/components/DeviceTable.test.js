import { mount } from '@vue/test-utils'
import { afterEach, describe, expect, it } from 'vitest'
import DeviceTable from './DeviceTable.vue'

const lumox = { ip: '192.168.1.9', mac: 'aa:bb:cc:00:00:09', type: 'Lumox', version: '1.4.2', hostname: 'lab', osImage: '' }
const halvo = { ip: '192.168.1.10', mac: 'aa:bb:cc:00:00:10', type: 'Halvo', version: '', hostname: '', osImage: '' }

function mountTable(props, options = {}) {
  return mount(DeviceTable, { props: { emptyText: '', ...props }, ...options })
}

function cellTexts(row) {
  return row.findAll('td').map((td) => td.text())
}

describe('DeviceTable', () => {
  it('has the five column headings', () => {
    const table = mountTable({ devices: [] })
    expect(table.findAll('th').map((th) => th.text())).toStrictEqual(['IP', 'Hostname', 'MAC', 'Version', 'Update'])
  })

  it('shows only the empty text, across all columns, when there are no devices', () => {
    const table = mountTable({ devices: [], emptyText: 'Choose a subnet and press Scan' })
    const rows = table.findAll('tbody tr')
    expect(rows).toHaveLength(1)
    const cell = rows[0].find('td')
    expect(cell.attributes('colspan')).toBe('5')
    expect(cell.text()).toBe('Choose a subnet and press Scan')
  })

  it('lists devices in the given order with their cells', () => {
    const table = mountTable({ devices: [lumox, halvo], emptyText: 'unused' })
    const rows = table.findAll('tbody tr')
    expect(rows.map(cellTexts)).toStrictEqual([
      ['192.168.1.9', 'lab', 'aa:bb:cc:00:00:09', '1.4.2 (Lumox)', ''],
      ['192.168.1.10', '', 'aa:bb:cc:00:00:10', 'Halvo', ''],
    ])
    expect(table.text()).not.toContain('unused')
  })

  it('opens a device from its row, titled with its address', async () => {
    const table = mountTable({ devices: [lumox, halvo] })
    const row = table.findAll('tbody tr')[1]
    expect(row.attributes('title')).toBe('Open http://192.168.1.10')
    await row.find('td').trigger('click')
    expect(table.emitted('open')).toStrictEqual([[halvo]])
  })

  it('puts every row in the tab order, titled, and opens it with Enter on the row itself', async () => {
    const table = mountTable({ devices: [lumox, halvo] })
    const rows = table.findAll('tbody tr')
    expect(rows.map((r) => r.attributes('tabindex'))).toStrictEqual(['0', '0'])
    await rows[1].trigger('keydown', { key: 'Enter' })
    // A held key repeats: one press opens one browser window.
    await rows[1].trigger('keydown', { key: 'Enter', repeat: true })
    await rows[1].trigger('keydown', { key: ' ' })
    // Enter on a control inside the row is that control's.
    await rows[0].find('td').trigger('keydown', { key: 'Enter' })
    expect(table.emitted('open')).toStrictEqual([[halvo]])
  })

  describe('a click on a row', () => {
    afterEach(() => getSelection().removeAllRanges())

    it.each([
      ['a single click', 1, false, [[lumox]]],
      ['the second click of a double-click', 2, false, undefined],
      ['the third click of a triple-click', 3, false, undefined],
      ['a click that ends a text selection', 1, true, undefined],
    ])('%s', async (_what, detail, textSelected, opened) => {
      const table = mountTable({ devices: [lumox] }, { attachTo: document.body })
      const cell = table.find('tbody td')
      if (textSelected) getSelection().selectAllChildren(cell.element)
      cell.element.dispatchEvent(new MouseEvent('click', { bubbles: true, detail }))
      expect(table.emitted('open')).toStrictEqual(opened)
      table.unmount()
    })
  })

  it('titles a hostname cell with the whole name only while the cell cuts it', async () => {
    const table = mountTable({ devices: [{ ...lumox, hostname: 'lumox-production-line-07-bay-12' }] })
    const row = table.find('tbody tr')
    const hostname = row.findAll('td')[1]
    Object.defineProperty(hostname.element, 'clientWidth', { value: 40, configurable: true })
    Object.defineProperty(hostname.element, 'scrollWidth', { value: 230, configurable: true })
    await hostname.trigger('mouseenter')
    expect(hostname.attributes('title')).toBe('lumox-production-line-07-bay-12')

    Object.defineProperty(hostname.element, 'clientWidth', { value: 230 })
    await hostname.trigger('mouseenter')
    expect(hostname.attributes('title')).toBeUndefined()
    expect(row.attributes('title')).toBe('Open http://192.168.1.9')
  })

  it('gives the focus to the offer button of a row, or to its Update cell when the offer is gone', async () => {
    const releases = [{ type: 'Lumox', kind: 'lumox', version: '1.5.0', name: 'l', url: '', size: 1 }]
    const table = mountTable({ devices: [lumox, halvo], releases }, { attachTo: document.body })
    const updateCell = () => table.findAll('tbody tr')[0].findAll('td').at(-1)

    await table.vm.focusUpdateCell(lumox.ip)
    expect(document.activeElement).toBe(updateCell().find('button').element)

    await table.setProps({ updates: { [lumox.ip]: { stage: 'download', done: 0 } } })
    await table.vm.focusUpdateCell(lumox.ip)
    expect(document.activeElement).toBe(updateCell().element)
    // Reachable from script, yet not a stop of its own for Tab.
    expect(updateCell().attributes('tabindex')).toBe('-1')

    // A row that is gone (a new scan, a filter) takes nothing.
    await table.vm.focusUpdateCell('192.168.1.99')
    expect(document.activeElement).toBe(updateCell().element)
    table.unmount()
  })

  it('is named for assistive technology', () => {
    expect(mountTable({ devices: [] }).find('table').attributes('aria-label')).toBe('Devices')
  })
})
