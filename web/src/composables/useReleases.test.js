import { flushPromises } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { deferred, installFakeBridge } from '../testing/fakeBridge.js'
import { RELEASE_REFRESH_MS, useReleases } from './useReleases.js'

const tar = { type: 'Halvo', kind: 'tar', version: '1.9.0', name: 'halvo-1.9.0.tar', url: 'https://r/t', size: 5 }
const raucb = { type: 'Halvo', kind: 'raucb', version: '2.2.0', name: 'halvo-2.2.0.raucb', url: 'https://r/b', size: 7 }

describe('release list', () => {
  let loadCalls

  beforeEach(() => {
    vi.useFakeTimers()
    loadCalls = []
    installFakeBridge({
      'main.App.LatestReleases': () => {
        const load = deferred()
        loadCalls.push(load)
        return load.promise
      },
    })
  })

  afterEach(() => {
    vi.useRealTimers()
  })

  const loads = () => loadCalls

  it('loads at once and then every 30 minutes until stopped', () => {
    const { startReleaseRefresh, stopReleaseRefresh } = useReleases()
    startReleaseRefresh()
    expect(loads()).toHaveLength(1)

    vi.advanceTimersByTime(RELEASE_REFRESH_MS - 1)
    expect(loads()).toHaveLength(1)
    vi.advanceTimersByTime(1)
    expect(loads()).toHaveLength(2)
    vi.advanceTimersByTime(RELEASE_REFRESH_MS)
    expect(loads()).toHaveLength(3)

    stopReleaseRefresh()
    vi.advanceTimersByTime(5 * RELEASE_REFRESH_MS)
    expect(loads()).toHaveLength(3)
    expect(RELEASE_REFRESH_MS).toBe(1_800_000)
  })

  it('keeps the list of the load that settles last, and nothing from a failed one', async () => {
    const { releases, loadReleases } = useReleases()
    loadReleases()
    loadReleases()
    loadReleases()
    const [first, second, third] = loads()

    second.resolve([raucb])
    await flushPromises()
    expect(releases.value).toEqual([raucb])

    first.resolve([{ ...tar, extra: 'dropped' }])
    await flushPromises()
    expect(releases.value).toEqual([tar])

    third.reject(new Error('listing failed'))
    await flushPromises()
    expect(releases.value).toEqual([tar])
  })
})
