import { flushPromises, mount } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { deferred, installFakeBridge } from '../testing/fakeBridge.js'
import AddSubnetDialog from './AddSubnetDialog.vue'

const invalid = 'invalid CIDR address: 10.0.0/24'

let bridge
let wrapper

beforeEach(async () => {
  bridge = installFakeBridge({
    'main.App.ValidateCIDR': (text) => {
      if (!/^\d+\.\d+\.\d+\.\d+\/\d+$/.test(text)) throw new Error(`invalid CIDR address: ${text}`)
      return null
    },
  })
  wrapper = mount(AddSubnetDialog, { attachTo: document.body })
  await wrapper.vm.open()
})

afterEach(() => wrapper.unmount())

const dialog = () => wrapper.find('dialog').element
const field = () => wrapper.find('input')
const addButton = () => wrapper.findAll('button').find((b) => b.text() === 'Add')
const cancelButton = () => wrapper.findAll('button').find((b) => b.text() === 'Cancel')
const message = () => wrapper.find('p.text-error')

async function submit(text) {
  await field().setValue(text)
  await wrapper.find('form').trigger('submit')
  await flushPromises()
}

describe('AddSubnetDialog', () => {
  it('opens modally with the focus in the field', () => {
    expect(dialog().open).toBe(true)
    expect(document.activeElement).toBe(field().element)
    expect(field().attributes('placeholder')).toBe('Example: 192.168.0.0/24')
  })

  it.each([
    ['', true],
    ['   ', true],
    [' 10.0.0.0/24 ', false],
  ])('with %j in the field, Add is disabled: %s', async (text, disabled) => {
    await field().setValue(text)
    expect(addButton().element.disabled).toBe(disabled)
  })

  it('validates the trimmed text, emits it and closes', async () => {
    await submit('  10.0.0.0/24 ')
    expect(bridge.callsOf('main.App.ValidateCIDR')).toStrictEqual([['10.0.0.0/24']])
    expect(wrapper.emitted('add')).toStrictEqual([['10.0.0.0/24']])
    expect(dialog().open).toBe(false)
    expect(field().element.value).toBe('')
  })

  it.each([
    ['', 'invalid CIDR address:'],
    ['   ', 'invalid CIDR address:'],
    ['10.0.0/24', invalid],
  ])('Enter in the field with %j validates the trimmed text and shows the outcome', async (text, shown) => {
    await field().setValue(text)
    await field().trigger('keydown', { key: 'Enter' })
    await flushPromises()
    expect(bridge.callsOf('main.App.ValidateCIDR')).toStrictEqual([[text.trim()]])
    expect(message().text()).toBe(shown)
    expect(dialog().open).toBe(true)
    expect(addButton().element.disabled).toBe(text.trim() === '')
  })

  it('Enter with a valid text adds it once', async () => {
    await field().setValue(' 10.0.0.0/24')
    await field().trigger('keydown', { key: 'Enter' })
    await flushPromises()
    expect(bridge.callsOf('main.App.ValidateCIDR')).toStrictEqual([['10.0.0.0/24']])
    expect(wrapper.emitted('add')).toStrictEqual([['10.0.0.0/24']])
    expect(dialog().open).toBe(false)
  })

  it('keeps an invalid text with the message until the next submission', async () => {
    await submit('10.0.0/24')
    expect(wrapper.emitted('add')).toBeUndefined()
    expect(dialog().open).toBe(true)
    expect(message().text()).toBe(invalid)
    expect(field().classes()).toContain('input-error')

    await field().setValue('10.0.0.0/24')
    expect(message().text()).toBe(invalid)

    await wrapper.find('form').trigger('submit')
    await flushPromises()
    expect(wrapper.emitted('add')).toStrictEqual([['10.0.0.0/24']])
  })

  it('reopens empty and without a message after Cancel', async () => {
    await submit('nonsense')
    expect(message().exists()).toBe(true)
    await cancelButton().trigger('click')
    expect(dialog().open).toBe(false)
    await wrapper.vm.open()
    expect(field().element.value).toBe('')
    expect(message().exists()).toBe(false)
    expect(field().classes()).not.toContain('input-error')
  })

  it('adds nothing when closed while the validation is still running', async () => {
    const answer = deferred()
    bridge.handlers['main.App.ValidateCIDR'] = () => answer.promise
    await field().setValue('10.0.0.0/24')
    await wrapper.find('form').trigger('submit')
    await cancelButton().trigger('click')
    answer.resolve(null)
    await flushPromises()
    expect(wrapper.emitted('add')).toBeUndefined()
  })
})
