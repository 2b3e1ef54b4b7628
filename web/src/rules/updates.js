// State of running and finished updates, keyed by device IP. The functions
// change the map they are given in place so that a reactive map handed in by
// a view notices every transition.

export const Stage = Object.freeze({
  download: 'download',
  upload: 'upload',
  // Set by the page only, after the program has finished its part.
  installing: 'installing',
})

export function updateStatusText(state) {
  if (state.stage === Stage.installing) return 'Installing, restarts soon'
  const verb = state.stage === Stage.download ? 'Downloading' : 'Sending'
  return `${verb} ${Math.round(state.done * 100)}%`
}

export function updateFailureText(ip, version, message) {
  return `Updating ${ip} to ${version} failed: ${message}`
}

// The row switches from the offer to the status at once, before the program
// reports anything.
export function beginUpdate(updates, ip) {
  updates[ip] = { stage: Stage.download, done: 0 }
}

// Progress only moves updates that the page is tracking; an event for any
// other IP must not make a status appear.
export function applyProgress(updates, progress) {
  if (!Object.hasOwn(updates, progress.ip)) return
  updates[progress.ip] = { stage: progress.stage, done: progress.done }
}

export function finishUpdate(updates, ip) {
  updates[ip] = { stage: Stage.installing }
}

export function forgetUpdate(updates, ip) {
  delete updates[ip]
}

// A device that was installing has restarted by the time a scan lists it
// again, so its row goes back to the offer; transfers still running stay.
export function forgetInstalled(updates) {
  for (const [ip, state] of Object.entries(updates)) {
    if (state.stage === Stage.installing) delete updates[ip]
  }
}
