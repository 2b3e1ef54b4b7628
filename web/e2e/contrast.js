// Contrast of the text the page shows, as the browser paints it: run inside
// the page (page.evaluate(textContrasts)). Colours are read by painting them,
// so any CSS colour syntax (oklch, color-mix, …) counts as the browser
// resolves it, and opacity and translucent backgrounds of every ancestor are
// composited as an opacity group would be.
//
// Returns one entry per visible text: the element's own text nodes, and the
// placeholder of an empty field. Text in a transparent colour is not shown. Disabled controls are left out: WCAG does
// not hold inactive controls to a contrast ratio.
export function textContrasts() {
  const canvas = document.createElement('canvas')
  canvas.width = 1
  canvas.height = 1
  const ctx = canvas.getContext('2d', { willReadFrequently: true })

  // A colour painted over black and over white gives its channels and alpha.
  function paint(color, under) {
    ctx.globalAlpha = 1
    ctx.fillStyle = under
    ctx.fillRect(0, 0, 1, 1)
    ctx.fillStyle = color
    ctx.fillRect(0, 0, 1, 1)
    return ctx.getImageData(0, 0, 1, 1).data
  }
  function rgba(color) {
    const black = paint(color, '#000')
    const white = paint(color, '#fff')
    const alpha = 1 - (white[0] - black[0]) / 255
    if (alpha <= 0.001) return { rgb: [0, 0, 0], alpha: 0 }
    return { rgb: [0, 1, 2].map((i) => Math.min(255, black[i] / alpha)), alpha }
  }

  // Non-premultiplied "source over".
  function over(top, bottom) {
    const alpha = top.alpha + bottom.alpha * (1 - top.alpha)
    if (alpha === 0) return { rgb: [0, 0, 0], alpha: 0 }
    const rgb = top.rgb.map((c, i) => (c * top.alpha + bottom.rgb[i] * bottom.alpha * (1 - top.alpha)) / alpha)
    return { rgb, alpha }
  }

  // The colour of one pixel of chain[i]'s subtree painted on its own (an
  // opacity group): its background, then its child's group, then the text.
  function group(chain, i, text) {
    const style = getComputedStyle(chain[i])
    let layer = rgba(style.backgroundColor)
    if (i + 1 < chain.length) layer = over(group(chain, i + 1, text), layer)
    else if (text) layer = over(text, layer)
    return { rgb: layer.rgb, alpha: layer.alpha * Number(style.opacity) }
  }

  function luminance({ rgb }) {
    const [r, g, b] = rgb.map((c) => {
      const s = c / 255
      return s <= 0.04045 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4
    })
    return 0.2126 * r + 0.7152 * g + 0.0722 * b
  }

  function contrast(element, textColor) {
    const chain = []
    for (let e = element; e; e = e.parentElement) chain.unshift(e)
    const canvasColor = { rgb: [255, 255, 255], alpha: 1 }
    const background = over(group(chain, 0, null), canvasColor)
    const foreground = over(group(chain, 0, textColor), canvasColor)
    const [light, dark] = [luminance(foreground), luminance(background)].sort((a, b) => b - a)
    return (light + 0.05) / (dark + 0.05)
  }

  function visible(element) {
    if (element.closest('dialog:not([open]), option, :disabled')) return false
    const style = getComputedStyle(element)
    return style.visibility === 'visible' && element.getClientRects().length > 0
  }

  const found = []
  for (const element of document.body.querySelectorAll('*')) {
    if (!visible(element)) continue
    const style = getComputedStyle(element)
    const ownText = [...element.childNodes]
      .filter((n) => n.nodeType === Node.TEXT_NODE)
      .map((n) => n.textContent.trim())
      .join(' ')
      .trim()
    const color = rgba(style.color)
    // Text in a transparent colour is not shown (the dialogs' backdrop button).
    if (ownText !== '' && color.alpha > 0) {
      found.push({ text: ownText, fontSize: style.fontSize, ratio: contrast(element, color) })
    }
    if (element.matches('input[placeholder]') && element.value === '') {
      const placeholder = getComputedStyle(element, '::placeholder')
      found.push({
        text: `placeholder "${element.placeholder}"`,
        fontSize: placeholder.fontSize,
        ratio: contrast(element, rgba(placeholder.color)),
      })
    }
  }
  return found
}
