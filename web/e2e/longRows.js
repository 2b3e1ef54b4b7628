// Realistic rows at their longest: 15-character addresses, hostnames of up to
// 32 characters and release-candidate versions, with releases that make each
// row show another state of the Update cell once the test has started,
// advanced, finished or failed the updates named in `updateStates`.

const device = (last, type, version, hostname, osImage = '') => ({
  ip: `192.168.100.${last}`,
  mac: `a4:5e:60:aa:01:${(last - 200 + 0x20).toString(16)}`,
  type,
  version,
  hostname,
  osImage,
})

export const longDevices = [
  device(200, 'Lumox', '10.10.11-rc1', 'lumox-production-line-07-bay-12'),
  device(201, 'Halvo', '1.10.11-rc1', '', 'legacy'),
  device(202, 'Lumox', '10.10.12-rc2', 'lumox-production-line-07-bay-120'),
  device(203, 'Lumox', '10.10.10', 'lumox-production-line-07-bay-13'),
  device(204, 'Lumox', '10.10.10', 'lumox-production-line-08-bay-01'),
  device(205, 'Lumox', '10.10.10', 'lumox-production-line-08-bay-02'),
  device(206, 'Halvo', '2.10.11-rc1', '', 'ab'),
  device(207, 'Halvo', '', ''),
]

export const longReleases = [
  { type: 'Lumox', kind: 'lumox', version: '10.10.12-rc2', name: 'kolvia-lumox-10.10.12-rc2.swu', url: 'https://r/l', size: 10 },
  { type: 'Halvo', kind: 'tar', version: '1.10.11', name: 'kolvia-halvo-1.10.11-amd64.tar', url: 'https://r/t', size: 10 },
  { type: 'Halvo', kind: 'raucb', version: '10.10.11-rc1', name: 'halvo_ab-10.10.11-rc1.raucb', url: 'https://r/b', size: 10 },
  { type: 'Halvo', kind: 'halvoimg', version: '10.10.11-rc1', name: 'halvo-10.10.11-rc1.halvoimg', url: 'https://r/i', size: 10 },
]

// What each row's Update cell shows after the test has driven its update.
export const updateStates = {
  '192.168.100.200': { shows: 'Update to 10.10.12-rc2' },
  '192.168.100.201': { shows: 'Move to Halvo 10.10.11-rc1' },
  '192.168.100.202': { shows: 'Up to date' },
  '192.168.100.203': { progress: ['download', 0.37], shows: 'Downloading 37%' },
  '192.168.100.204': { progress: ['upload', 1], shows: 'Sending 100%' },
  '192.168.100.205': { settle: null, shows: 'Installing, restarts soon' },
  '192.168.100.206': {
    settle:
      'uploading halvo_ab-10.10.11-rc1.raucb to 192.168.100.206: http://192.168.100.206/upload_bundle?filename=halvo_ab-10.10.11-rc1.raucb answered 507 Insufficient Storage',
    shows: 'Update to 10.10.11-rc1',
  },
  '192.168.100.207': { shows: '' },
}
