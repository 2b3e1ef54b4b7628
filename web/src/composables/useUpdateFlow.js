import { ref } from 'vue'
import { Update, rejectionText } from '../bridgeClient.js'
import {
  applyProgress,
  beginUpdate,
  finishUpdate,
  forgetInstalled,
  forgetUpdate,
  updateFailureText,
} from '../rules/updates.js'

// Tracks updates per device IP. Several may run at once; each settles on its
// own and touches only its own entry. onFailure receives the text for the
// page's error alert.
export function useUpdateFlow({ onFailure }) {
  const updates = ref({})

  async function runUpdate(device, release) {
    beginUpdate(updates.value, device.ip)
    try {
      await Update(device, release)
    } catch (err) {
      forgetUpdate(updates.value, device.ip)
      onFailure(updateFailureText(device.ip, release.version, rejectionText(err)))
      return
    }
    finishUpdate(updates.value, device.ip)
  }

  // Callback of the "update:progress" subscription.
  function trackUpdateProgress(progress) {
    applyProgress(updates.value, progress)
  }

  // Called when a scan returns a list: installed devices have restarted.
  function dropFinishedUpdates() {
    forgetInstalled(updates.value)
  }

  return { updates, runUpdate, trackUpdateProgress, dropFinishedUpdates }
}
