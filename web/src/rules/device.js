export function versionText(device) {
  return device.version === '' ? device.type : `${device.version} (${device.type})`
}

export function deviceUrl(device) {
  return `http://${device.ip}`
}
