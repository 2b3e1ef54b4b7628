export function deviceUrl(device) {
  return `http://${device.ip}`
}
