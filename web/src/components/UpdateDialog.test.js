import { mount } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import UpdateDialog from './UpdateDialog.vue'

const lumox = { ip: '10.0.0.9', mac: '', type: 'Lumox', version: '1.2.0', hostname: 'lab', osImage: '' }
const halvo = { ip: '10.0.0.7', mac: '', type: 'Halvo', version: '1.9.0', hostname: '', osImage: 'bullseye' }
const lumoxRelease = { type: 'Lumox', kind: 'lumox', version: '1.3.0', name: 'lumox-1.3.0.swu', url: '', size: 1 }
const image = { type: 'Halvo', kind: 'halvoimg', version: '2.0.3', name: 'halvo-2.0.3.img', url: '', size: 1 }

let wrapper

beforeEach(() => {
  wrapper = mount(UpdateDialog, { attachTo: document.body })
})

afterEach(() => wrapper.unmount())

const dialog = () => wrapper.find('dialog').element
const text = (selector) => wrapper.find(selector).text().replace(/\s+/g, ' ')
const button = (label) => wrapper.findAll('button').find((b) => b.text() === label)
const confirmButton = () => wrapper.find('button[type="submit"]')
const checkbox = () => wrapper.find('input[type="checkbox"]')

async function pressEnterOn(element) {
  element.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }))
  await wrapper.vm.$nextTick()
}

describe('UpdateDialog plain form', () => {
  beforeEach(() => wrapper.vm.open(lumox, lumoxRelease))

  it('asks to confirm the update, with the focus on Update', () => {
    expect(dialog().open).toBe(true)
    expect(text('h3')).toBe('Update Lumox at 10.0.0.9')
    expect(wrapper.text()).toContain('Update from version 1.2.0 to 1.3.0?')
    expect(text('p.opacity-80')).toBe(
      "The device installs the update and restarts. It is unavailable for a few minutes and running measurements stop. Don't switch it off until it is back.",
    )
    expect(checkbox().exists()).toBe(false)
    expect(confirmButton().text()).toBe('Update')
    expect(confirmButton().classes()).toContain('btn-primary')
    expect(confirmButton().element.disabled).toBe(false)
    expect(document.activeElement).toBe(confirmButton().element)
  })

  it('emits confirm with the device and release and closes', async () => {
    await wrapper.find('form').trigger('submit')
    expect(wrapper.emitted('confirm')).toStrictEqual([[lumox, lumoxRelease]])
    expect(dialog().open).toBe(false)
  })

  it('submits on Enter from the dialog body', async () => {
    await pressEnterOn(wrapper.find('.modal-box').element)
    expect(wrapper.emitted('confirm')).toStrictEqual([[lumox, lumoxRelease]])
  })

  it('closes on Cancel, also by Enter on it, without emitting', async () => {
    await button('Cancel').trigger('click')
    expect(dialog().open).toBe(false)

    await wrapper.vm.open(lumox, lumoxRelease)
    const cancel = button('Cancel').element
    cancel.focus()
    await pressEnterOn(cancel)
    expect(wrapper.emitted('confirm')).toBeUndefined()
  })
})

describe('UpdateDialog move form', () => {
  beforeEach(() => wrapper.vm.open(halvo, image))

  it('warns about the move, with the focus on Cancel', () => {
    expect(text('h3')).toBe('Move Halvo at 10.0.0.7 to Halvo 2')
    expect(wrapper.text()).toContain('Move from Halvo 1.9.0 to Halvo 2.0.3 on the new A/B image?')
    const alert = wrapper.find('[role="alert"]')
    expect(alert.classes()).toEqual(expect.arrayContaining(['alert-warning', 'alert-soft']))
    expect(alert.findAll('li').map((li) => li.text().replace(/\s+/g, ' '))).toStrictEqual([
      "The operating system is replaced (Debian 12 → the A/B image, Debian 13). This can't be undone: there is no way back to Halvo 1.x.",
      'The network configuration, the Halvo settings and their backups are kept.',
      'The SSH host key changes, and anything installed by hand on the device is removed.',
      "The device is offline for several minutes and running measurements stop. Don't switch it off meanwhile.",
      'From then on, the device is updated with Halvo 2 bundles (.raucb).',
    ])
    expect(alert.find('strong').text()).toBe('replaced')
    expect(text('label')).toBe('I understand that this replaces the operating system of 10.0.0.7.')
    expect(checkbox().classes()).toContain('checkbox-warning')
    expect(confirmButton().text()).toBe('Move to Halvo 2.0.3')
    expect(confirmButton().classes()).toContain('btn-warning')
    expect(document.activeElement).toBe(button('Cancel').element)
  })

  it('does nothing until the box is ticked, by button, submit or Enter', async () => {
    expect(confirmButton().element.disabled).toBe(true)
    await wrapper.find('form').trigger('submit')
    await pressEnterOn(checkbox().element)
    expect(wrapper.emitted('confirm')).toBeUndefined()
    expect(dialog().open).toBe(true)

    await checkbox().setValue(true)
    expect(confirmButton().element.disabled).toBe(false)
    await pressEnterOn(checkbox().element)
    expect(wrapper.emitted('confirm')).toStrictEqual([[halvo, image]])
    expect(dialog().open).toBe(false)
  })

  it('unticks the box when opened again', async () => {
    await checkbox().setValue(true)
    await button('Cancel').trigger('click')
    await wrapper.vm.open(halvo, image)
    expect(checkbox().element.checked).toBe(false)
    expect(confirmButton().element.disabled).toBe(true)
  })

  it('switches to the plain form for the next plain offer', async () => {
    await button('Cancel').trigger('click')
    await wrapper.vm.open(lumox, lumoxRelease)
    expect(text('h3')).toBe('Update Lumox at 10.0.0.9')
    expect(checkbox().exists()).toBe(false)
    expect(document.activeElement).toBe(confirmButton().element)
  })
})

describe('UpdateDialog closing', () => {
  // The main view moves the focus to the device's row when the dialog closes, however it closes.
  it.each([
    ['confirmed', () => wrapper.find('form').trigger('submit')],
    ['cancelled', () => button('Cancel').trigger('click')],
    ['dismissed with Escape', () => dialog().close()],
  ])('tells which device it was for when %s', async (_how, close) => {
    await wrapper.vm.open(lumox, lumoxRelease)
    await close()
    expect(wrapper.emitted('closed')).toStrictEqual([[lumox]])
  })
})

describe('UpdateDialog before any opening', () => {
  it('ignores a submission', async () => {
    await wrapper.find('form').trigger('submit')
    expect(wrapper.emitted('confirm')).toBeUndefined()
  })
})
