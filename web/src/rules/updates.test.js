import { describe, expect, it } from 'vitest'
import {
  applyProgress,
  beginUpdate,
  finishUpdate,
  forgetInstalled,
  forgetUpdate,
  updateFailureText,
  updateStatusText,
} from './updates.js'

describe('updateStatusText', () => {
  it.each([
    [{ stage: 'download', done: 0 }, 'Downloading 0%'],
    [{ stage: 'download', done: 0.5 }, 'Downloading 50%'],
    [{ stage: 'upload', done: 0.37 }, 'Sending 37%'],
    [{ stage: 'upload', done: 1 }, 'Sending 100%'],
    [{ stage: 'upload', done: 0.125 }, 'Sending 13%'], // a half rounds up
    [{ stage: 'download', done: 0.375 }, 'Downloading 38%'],
    [{ stage: 'download', done: 0.004 }, 'Downloading 0%'],
    [{ stage: 'upload', done: 0.995 }, 'Sending 100%'],
    [{ stage: 'verify', done: 0.25 }, 'Sending 25%'], // any stage the page does not know reads as sending
    [{ stage: 'installing' }, 'Installing, restarts soon'],
  ])('%j reads %j', (state, text) => {
    expect(updateStatusText(state)).toBe(text)
  })
})

describe('updateFailureText', () => {
  it('names the device, the target version and the program message', () => {
    expect(updateFailureText('10.0.0.7', '1.9.0', 'uploading: connection refused')).toBe(
      'Updating 10.0.0.7 to 1.9.0 failed: uploading: connection refused',
    )
  })
})

describe('update state transitions', () => {
  it('follows one device from confirmation to the rescan', () => {
    const updates = {}
    beginUpdate(updates, '10.0.0.7')
    expect(updates).toEqual({ '10.0.0.7': { stage: 'download', done: 0 } })

    applyProgress(updates, { ip: '10.0.0.7', stage: 'download', done: 0.5 })
    applyProgress(updates, { ip: '10.0.0.7', stage: 'upload', done: 0.25 })
    expect(updates).toEqual({ '10.0.0.7': { stage: 'upload', done: 0.25 } })

    finishUpdate(updates, '10.0.0.7')
    expect(updates).toEqual({ '10.0.0.7': { stage: 'installing' } })

    forgetInstalled(updates)
    expect(updates).toEqual({})
  })

  it('ignores progress for an IP without an entry', () => {
    const updates = { '10.0.0.7': { stage: 'upload', done: 0.5 } }
    applyProgress(updates, { ip: '10.0.0.8', stage: 'download', done: 0.3 })
    applyProgress(updates, { ip: 'constructor', stage: 'download', done: 0.3 })
    expect(updates).toEqual({ '10.0.0.7': { stage: 'upload', done: 0.5 } })
  })

  it('drops only finished updates after a scan and only the failed one on failure', () => {
    const updates = {}
    for (const ip of ['10.0.0.1', '10.0.0.2', '10.0.0.3', '10.0.0.4']) beginUpdate(updates, ip)
    applyProgress(updates, { ip: '10.0.0.2', stage: 'upload', done: 0.75 })
    finishUpdate(updates, '10.0.0.3')
    forgetUpdate(updates, '10.0.0.4')

    forgetInstalled(updates)
    expect(updates).toEqual({
      '10.0.0.1': { stage: 'download', done: 0 },
      '10.0.0.2': { stage: 'upload', done: 0.75 },
    })
  })
})
