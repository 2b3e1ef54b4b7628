import { flushPromises } from '@vue/test-utils'
import { beforeEach, describe, expect, it } from 'vitest'
import { onUpdateProgress } from '../bridgeClient.js'
import { deferred, installFakeBridge } from '../testing/fakeBridge.js'
import { useUpdateFlow } from './useUpdateFlow.js'

const halvo = { ip: '10.0.0.7', mac: '', type: 'Halvo', version: '1.8.0', hostname: '', osImage: 'bullseye' }
const lumox = { ip: '10.0.0.9', mac: '', type: 'Lumox', version: '1.2.0', hostname: 'lab', osImage: '' }
const tar = { type: 'Halvo', kind: 'tar', version: '1.9.0', name: 'halvo-1.9.0.tar', url: '', size: 10 }
const lumoxRelease = { type: 'Lumox', kind: 'lumox', version: '1.3.0', name: 'lumox-1.3.0.swu', url: '', size: 10 }

describe('update flow', () => {
  let bridge
  let flow
  let failures
  let updateCalls

  beforeEach(() => {
    // Each Update call stays open until the test settles it.
    updateCalls = new Map()
    bridge = installFakeBridge({
      'main.App.Update': (...args) => {
        const call = { args, ...deferred() }
        updateCalls.set(args[0], call)
        return call.promise
      },
    })
    failures = []
    flow = useUpdateFlow({ onFailure: (text) => failures.push(text) })
    onUpdateProgress(flow.trackUpdateProgress)
  })

  function updateCall(ip) {
    return updateCalls.get(ip)
  }

  it('goes from download through upload to installing, and a scan list clears it', async () => {
    flow.runUpdate(halvo, tar)
    // Shown before the program has said anything.
    expect(flow.updates.value).toEqual({ '10.0.0.7': { stage: 'download', done: 0 } })
    expect(updateCall('10.0.0.7').args).toEqual(['10.0.0.7', 'Halvo', 'halvo-1.9.0.tar'])

    bridge.emit('update:progress', { ip: '10.0.0.7', stage: 'download', done: 0.5 })
    expect(flow.updates.value['10.0.0.7']).toEqual({ stage: 'download', done: 0.5 })
    bridge.emit('update:progress', { ip: '10.0.0.7', stage: 'upload', done: 0.25 })
    expect(flow.updates.value['10.0.0.7']).toEqual({ stage: 'upload', done: 0.25 })

    updateCall('10.0.0.7').resolve(null)
    await flushPromises()
    expect(flow.updates.value).toEqual({ '10.0.0.7': { stage: 'installing' } })
    expect(failures).toEqual([])

    flow.dropFinishedUpdates()
    expect(flow.updates.value).toEqual({})
  })

  it('ignores progress for a device it does not track', () => {
    bridge.emit('update:progress', { ip: '10.0.0.8', stage: 'download', done: 0.5 })
    expect(flow.updates.value).toEqual({})

    flow.runUpdate(halvo, tar)
    bridge.emit('update:progress', { ip: '10.0.0.8', stage: 'upload', done: 0.5 })
    expect(flow.updates.value).toEqual({ '10.0.0.7': { stage: 'download', done: 0 } })
  })

  it('drops the entry and reports the program message when the update fails', async () => {
    flow.runUpdate(halvo, tar)
    bridge.emit('update:progress', { ip: '10.0.0.7', stage: 'upload', done: 0.4 })
    updateCall('10.0.0.7').reject(new Error('uploading to 10.0.0.7: connection refused'))
    await flushPromises()

    expect(flow.updates.value).toEqual({})
    expect(failures).toEqual(['Updating 10.0.0.7 to 1.9.0 failed: uploading to 10.0.0.7: connection refused'])
  })

  it('runs two updates side by side, each settling on its own', async () => {
    flow.runUpdate(halvo, tar)
    flow.runUpdate(lumox, lumoxRelease)
    bridge.emit('update:progress', { ip: '10.0.0.7', stage: 'download', done: 1 })
    bridge.emit('update:progress', { ip: '10.0.0.9', stage: 'upload', done: 0.6 })
    expect(flow.updates.value).toEqual({
      '10.0.0.7': { stage: 'download', done: 1 },
      '10.0.0.9': { stage: 'upload', done: 0.6 },
    })

    // The later one finishes first; the earlier one then fails.
    updateCall('10.0.0.9').resolve(null)
    await flushPromises()
    expect(flow.updates.value).toEqual({
      '10.0.0.7': { stage: 'download', done: 1 },
      '10.0.0.9': { stage: 'installing' },
    })

    // A scan returning a list now clears only the finished one.
    flow.dropFinishedUpdates()
    expect(flow.updates.value).toEqual({ '10.0.0.7': { stage: 'download', done: 1 } })

    updateCall('10.0.0.7').reject(new Error('release halvo-1.9.0.tar is no longer the newest'))
    await flushPromises()
    expect(flow.updates.value).toEqual({})
    expect(failures).toEqual(['Updating 10.0.0.7 to 1.9.0 failed: release halvo-1.9.0.tar is no longer the newest'])
  })

  it('reports a bridge that throws instead of rejecting as a failure', async () => {
    bridge.call = () => {
      throw new Error('bridge gone')
    }
    await flow.runUpdate(halvo, tar)
    expect(flow.updates.value).toEqual({})
    expect(failures).toEqual(['Updating 10.0.0.7 to 1.9.0 failed: bridge gone'])
  })
})
