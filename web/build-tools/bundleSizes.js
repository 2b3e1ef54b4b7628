// The page's size budget, and a Vite plugin that prints the sizes of the built
// script bundle and style sheet after every build, so that a change that
// grows them is seen when it is made. The end-to-end test holds the build to
// the budget.

export const bundleBudget = Object.freeze({ script: 79_680, style: 59_800 })

function byteLength(output) {
  return Buffer.byteLength(output.type === 'chunk' ? output.code : output.source)
}

// Sums the emitted files by kind: the script bundle(s) and the style sheet(s).
export function bundleSizes(bundle) {
  const sizes = { script: 0, style: 0 }
  for (const output of Object.values(bundle)) {
    if (output.fileName.endsWith('.js')) sizes.script += byteLength(output)
    else if (output.fileName.endsWith('.css')) sizes.style += byteLength(output)
  }
  return sizes
}

function describe(kind, size) {
  const budget = bundleBudget[kind]
  const over = size > budget ? `, ${(size - budget).toLocaleString('en')} OVER BUDGET` : ''
  return `${kind} ${size.toLocaleString('en')} bytes (budget ${budget.toLocaleString('en')}${over})`
}

export function reportBundleSizes() {
  return {
    name: 'kolvia-bundle-sizes',
    apply: 'build',
    writeBundle(_options, bundle) {
      const sizes = bundleSizes(bundle)
      // Printed whatever the log level: the C++ build runs Vite with warnings only.
      console.log(`page bundle: ${describe('script', sizes.script)}, ${describe('style', sizes.style)}`)
    },
  }
}
