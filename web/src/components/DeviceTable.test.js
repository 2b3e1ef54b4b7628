import { mount } from '@vue/test-utils'
import { describe, expect, it } from 'vitest'
import DeviceTable from './DeviceTable.vue'

const lumox = { ip: '192.168.1.9', mac: 'aa:bb:cc:00:00:09', type: 'Lumox', version: '1.4.2', hostname: 'lab', osImage: '' }
const halvo = { ip: '192.168.1.10', mac: 'aa:bb:cc:00:00:10', type: 'Halvo', version: '', hostname: '', osImage: '' }

function mountTable(props, slots) {
  return mount(DeviceTable, { props: { emptyText: '', ...props }, slots })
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

  it('lets the Update cell ask for an update without opening the device', async () => {
    const table = mountTable(
      { devices: [lumox] },
      {
        update: `<template #update="{ device, requestUpdate }">
          <button class="offer" @click.stop="requestUpdate({ name: 'l.bin', device: device.ip })">go</button>
        </template>`,
      },
    )
    await table.find('button.offer').trigger('click')
    expect(table.emitted('update')).toStrictEqual([[lumox, { name: 'l.bin', device: '192.168.1.9' }]])
    expect(table.emitted('open')).toBeUndefined()
  })
})
