import { mount } from '@vue/test-utils'
import { describe, expect, it } from 'vitest'
import DeviceTable from './DeviceTable.vue'

function device(ip, type, version, osImage = '') {
  return { ip, mac: '', type, version, hostname: '', osImage }
}

const lumox = device('192.168.1.2', 'Lumox', '1.2.0')
const lumoxCurrent = device('192.168.1.3', 'Lumox', '1.3.0')
const halvoOld = device('192.168.1.4', 'Halvo', '1.8.0', 'bullseye')
const halvoOnTar = device('192.168.1.5', 'Halvo', '1.9.0', 'bullseye')
const halvoNoImage = device('192.168.1.6', 'Halvo', '1.9.0')
const unreadable = device('192.168.1.7', 'Lumox', '')

const releases = [
  { type: 'Lumox', kind: 'lumox', version: '1.3.0', name: 'lumox-1.3.0', url: '', size: 1 },
  { type: 'Halvo', kind: 'tar', version: '1.9.0', name: 'halvo-1.9.0.tar', url: '', size: 1 },
  { type: 'Halvo', kind: 'halvoimg', version: '1.5.0', name: 'halvo-1.5.0.img', url: '', size: 1 },
]

function mountTable(devices, props = {}) {
  return mount(DeviceTable, { props: { devices, releases, emptyText: '', ...props } })
}

function updateCell(table, ip) {
  const row = table.findAll('tbody tr').find((r) => r.find('td').text() === ip)
  return row.findAll('td').at(-1)
}

describe('Update column', () => {
  it.each([
    ['a Lumox update', lumox, 'Update to 1.3.0', 'btn-primary', 'Install Lumox 1.3.0 on this device'],
    ['a Halvo tar update', halvoOld, 'Update to 1.9.0', 'btn-primary', 'Install Halvo 1.9.0 on this device'],
    [
      'the image move',
      halvoOnTar,
      'Move to Halvo 1.5.0',
      'btn-warning',
      'Move this device to the A/B image, which replaces its operating system',
    ],
  ])('offers %s with its label, style and title', (_what, dev, label, style, title) => {
    const button = updateCell(mountTable([dev]), dev.ip).find('button')
    expect(button.text()).toBe(label)
    expect(button.classes()).toEqual(expect.arrayContaining(['btn', 'btn-xs', style]))
    expect(button.attributes('title')).toBe(title)
  })

  it('says "Up to date" faintly, and nothing when it cannot tell', () => {
    const table = mountTable([lumoxCurrent, halvoNoImage, unreadable])
    const upToDate = updateCell(table, lumoxCurrent.ip).find('span')
    expect(upToDate.text()).toBe('Up to date')
    expect(upToDate.classes()).toContain('opacity-75')
    expect(updateCell(table, halvoNoImage.ip).text()).toBe('')
    expect(updateCell(table, unreadable.ip).text()).toBe('')
  })

  it('leaves the cell empty without a release of the needed kind', () => {
    const table = mountTable([lumox], { releases: releases.slice(1) })
    expect(updateCell(table, lumox.ip).text()).toBe('')
  })

  it('asks for the update without opening the device', async () => {
    const table = mountTable([lumox, halvoOnTar])
    await updateCell(table, halvoOnTar.ip).find('button').trigger('click')
    expect(table.emitted('update')).toStrictEqual([[halvoOnTar, releases[2]]])
    expect(table.emitted('open')).toBeUndefined()
  })

  it('shows a tracked update in place of the offer or "Up to date"', async () => {
    const table = mountTable([lumox, lumoxCurrent], {
      updates: { [lumox.ip]: { stage: 'upload', done: 0.37 }, [lumoxCurrent.ip]: { stage: 'installing' } },
    })
    const status = updateCell(table, lumox.ip).find('span')
    expect(status.text()).toBe('Sending 37%')
    expect(status.classes()).toContain('text-info')
    expect(updateCell(table, lumox.ip).find('button').exists()).toBe(false)
    expect(updateCell(table, lumoxCurrent.ip).text()).toBe('Installing, restarts soon')

    await table.setProps({ updates: {} })
    expect(updateCell(table, lumox.ip).find('button').text()).toBe('Update to 1.3.0')
    expect(updateCell(table, lumoxCurrent.ip).text()).toBe('Up to date')
  })

  it('announces the update status politely, from a region that is there before the status', async () => {
    const table = mountTable([lumox])
    const region = () => updateCell(table, lumox.ip).find('[aria-live="polite"]')
    expect(region().text()).toBe('')
    await table.setProps({ updates: { [lumox.ip]: { stage: 'download', done: 0 } } })
    const element = region().element
    expect(region().text()).toBe('Downloading 0%')
    await table.setProps({ updates: { [lumox.ip]: { stage: 'upload', done: 0.5 } } })
    expect(region().text()).toBe('Sending 50%')
    // The same element throughout: a region that appears with its text is not announced.
    expect(region().element).toBe(element)
    await table.setProps({ updates: {} })
    expect(region().text()).toBe('')
    expect(updateCell(table, lumox.ip).find('button').exists()).toBe(true)
  })

  it('follows a new release list', async () => {
    const table = mountTable([lumoxCurrent])
    expect(updateCell(table, lumoxCurrent.ip).text()).toBe('Up to date')
    await table.setProps({ releases: [{ ...releases[0], version: '1.4.0' }] })
    expect(updateCell(table, lumoxCurrent.ip).find('button').text()).toBe('Update to 1.4.0')
  })
})
