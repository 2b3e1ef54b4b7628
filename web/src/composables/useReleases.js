import { ref } from 'vue'
import { LatestReleases } from '../bridgeClient.js'

export const RELEASE_REFRESH_MS = 30 * 60 * 1000

// The newest releases of both device types. Loads may overlap; whichever
// settles last is kept. A failed load keeps the list the page already has:
// offers simply stay as they are until a later load succeeds.
export function useReleases() {
  const releases = ref([])
  let timer = null

  function loadReleases() {
    LatestReleases().then(
      (list) => {
        releases.value = list
      },
      () => {},
    )
  }

  // Loads now and then on a fixed period that nothing resets.
  function startReleaseRefresh() {
    stopReleaseRefresh()
    loadReleases()
    timer = setInterval(loadReleases, RELEASE_REFRESH_MS)
  }

  function stopReleaseRefresh() {
    if (timer !== null) clearInterval(timer)
    timer = null
  }

  return { releases, loadReleases, startReleaseRefresh, stopReleaseRefresh }
}
