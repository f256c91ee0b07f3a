// The board as a picture (SVG): eight seven-segment digits, the 8x8 dot matrix, LED1..8,
// the relay, the speaker, the 4x4 keypad and the four single keys.

const NS = 'http://www.w3.org/2000/svg';

// Board key n (1..20) on the computer keyboard, until the board tells its map (the
// terminal front end's) in its snapshot.
export let keyChars = '1234qwerasdfzxcvhjkl';

function el(name, attrs = {}, parent = null) {
  const e = document.createElementNS(NS, name);
  for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, v);
  if (parent) parent.appendChild(e);
  return e;
}

function text(parent, x, y, s, cls = 'label', anchor = 'middle') {
  const t = el('text', { x, y, class: cls, 'text-anchor': anchor }, parent);
  t.textContent = s;
  return t;
}

// Segment polygons of one digit in a 44 x 76 box (a, b, c, d, e, f, g), and the point.
const W = 44, H = 76, T = 8;
function hseg(x0, x1, y) {
  const h = T / 2;
  return `${x0},${y} ${x0 + h},${y - h} ${x1 - h},${y - h} ${x1},${y} ${x1 - h},${y + h} ${x0 + h},${y + h}`;
}
function vseg(x, y0, y1) {
  const h = T / 2;
  return `${x},${y0} ${x + h},${y0 + h} ${x + h},${y1 - h} ${x},${y1} ${x - h},${y1 - h} ${x - h},${y0 + h}`;
}
const SEGMENTS = [
  hseg(4, W - 4, T / 2),          // a
  vseg(W - T / 2, 4, H / 2 - 1),  // b
  vseg(W - T / 2, H / 2 + 1, H - 4), // c
  hseg(4, W - 4, H - T / 2),      // d
  vseg(T / 2, H / 2 + 1, H - 4),  // e
  vseg(T / 2, 4, H / 2 - 1),      // f
  hseg(4, W - 4, H / 2),          // g
];
const SEG_NAMES = 'abcdefg';

// Brightness of a lit element from its duty (thousandths): full from an eighth on, the
// share of a display that multiplexes its eight digits (or columns), so that a multiplexed
// display looks steady and full and a dimmed one dimmer.
function brightness(duty) {
  return 0.3 + 0.7 * Math.min(1, (duty * 8) / 1000);
}
const DARK = 0.08;

export class BoardView {
  constructor(svg, onKey) {
    this.svg = svg;
    this.onKey = onKey;
    this.segs = [];   // [digit][segment 0..7]
    this.dots = [];   // [row][column]
    this.leds = [];
    this.keys = [];
    this.keyLabels = [];
    this.build();
  }

  build() {
    const svg = this.svg;
    // Seven-segment digits, digit 0 at the left.
    const digits = el('g', { id: 'digits', transform: 'translate(30,30)', role: 'img' }, svg);
    el('rect', { x: -14, y: -14, width: 8 * 96 + 4, height: 106, rx: 6, class: 'digit-body' }, digits);
    for (let d = 0; d < 8; d++) {
      const g = el('g', { transform: `translate(${d * 96 + 16},0)` }, digits);
      const row = [];
      for (let s = 0; s < 7; s++) {
        row.push(el('polygon', { points: SEGMENTS[s], class: 'seg', 'data-digit': d, 'data-seg': SEG_NAMES[s] }, g));
      }
      row.push(el('circle', { cx: W + 9, cy: H - 4, r: 4.5, class: 'seg', 'data-digit': d, 'data-seg': 'dp' }, g));
      this.segs.push(row);
      text(digits, d * 96 + 16 + W / 2, 106, `digit ${d}`, 'label');
    }
    this.digitsGroup = digits;

    // Dot matrix: row 7 at the top, column 7 at the left, the way the scrolled text reads.
    const m = el('g', { id: 'matrix', transform: 'translate(30,170)' }, svg);
    el('rect', { x: 0, y: 0, width: 196, height: 196, rx: 6, class: 'matrix-body' }, m);
    for (let r = 0; r < 8; r++) {
      const row = [];
      for (let c = 0; c < 8; c++) {
        const x = 20 + (7 - c) * 22, y = 20 + (7 - r) * 22;
        row.push(el('circle', { cx: x, cy: y, r: 8.5, class: 'dot', 'data-row': r, 'data-col': c }, m));
      }
      this.dots.push(row);
    }
    text(m, 98, 214, 'dot matrix');

    // LEDs, relay, speaker.
    const o = el('g', { transform: 'translate(270,180)' }, svg);
    for (let i = 0; i < 8; i++) {
      this.leds.push(el('circle', { cx: 14 + i * 44, cy: 14, r: 11, class: 'led', 'data-led': i + 1 }, o));
      text(o, 14 + i * 44, 46, `LED${i + 1}`);
    }
    this.relay = el('rect', { x: 0, y: 80, width: 70, height: 40, rx: 4, class: 'relay' }, o);
    this.relayText = text(o, 35, 105, 'relay off', 'label');
    this.relayText.setAttribute('fill', '#000');
    this.speaker = el('circle', { cx: 150, cy: 100, r: 20, class: 'speaker' }, o);
    el('circle', { cx: 150, cy: 100, r: 7, fill: '#555' }, o);
    this.clicksText = text(o, 180, 96, 'speaker', 'label', 'start');
    this.clicksText.id = 'clicks';

    // Keys: the 4x4 matrix (key 4r + c + 1) and the single keys 17..20.
    const k = el('g', { id: 'keys', transform: 'translate(270,320)' }, svg);
    const addKey = (n, x, y, single) => {
      const g = el('g', { class: single ? 'key single' : 'key', 'data-key': n, role: 'button',
        'aria-label': `key ${n}`, transform: `translate(${x},${y})` }, k);
      el('rect', { x: 0, y: 0, width: 62, height: 46, rx: 6 }, g);
      text(g, 31, 25, String(n), 'num');
      this.keyLabels[n] = text(g, 31, 40, keyChars[n - 1], 'map');
      this.keys[n] = g;
      this.bindPointer(g, n);
    };
    for (let r = 0; r < 4; r++)
      for (let c = 0; c < 4; c++) addKey(4 * r + c + 1, c * 70, r * 54, false);
    for (let i = 0; i < 4; i++) addKey(17 + i, 300, i * 54, true);
    text(k, 136, 228, 'keypad (keys 1..16)');
    text(k, 331, 228, 'keys 17..20');
  }

  setKeyChars(chars) {
    if (typeof chars !== 'string' || chars.length !== 20) return;
    keyChars = chars;
    for (let n = 1; n <= 20; n++) this.keyLabels[n].textContent = chars[n - 1];
  }

  // A press lasts as long as the mouse button or the finger stays down.
  bindPointer(g, n) {
    let down = false;
    const up = () => {
      if (!down) return;
      down = false;
      g.classList.remove('mine');
      this.onKey(n, false);
    };
    g.addEventListener('pointerdown', (e) => {
      if (e.button !== 0 || down) return;
      e.preventDefault();
      g.setPointerCapture(e.pointerId);
      down = true;
      g.classList.add('mine');
      this.onKey(n, true);
    });
    g.addEventListener('pointerup', up);
    g.addEventListener('pointercancel', up);
    g.addEventListener('lostpointercapture', up);
  }

  // Redraws what `changed` names (fields of the state), or everything when it is null.
  draw(s, changed = null) {
    const has = (...names) => !changed || names.some((n) => changed.has(n));
    if (s.segments && has('segments', 'digitsSeen')) {
      for (let d = 0; d < 8; d++)
        for (let i = 0; i < 8; i++) {
          const lit = (s.digitsSeen[d] >> i) & 1;
          const e = this.segs[d][i];
          e.classList.toggle('lit', !!lit);
          e.style.opacity = lit ? brightness(s.segments[d][i]) : DARK;
        }
      this.digitsGroup.setAttribute('aria-label', `digits: ${s.digitsText.trimEnd() || '(dark)'}`);
    }
    if (s.dots && has('dots', 'rowsSeen')) {
      for (let r = 0; r < 8; r++)
        for (let c = 0; c < 8; c++) {
          const lit = (s.rowsSeen[r] >> c) & 1;
          const e = this.dots[r][c];
          e.classList.toggle('lit', !!lit);
          e.style.opacity = lit ? brightness(s.dots[r][c]) : DARK;
        }
    }
    if (has('leds')) for (let i = 0; i < 8; i++) this.leds[i].classList.toggle('lit', !!((s.leds >> i) & 1));
    if (has('relay')) {
      this.relay.classList.toggle('on', !!s.relay);
      this.relayText.textContent = s.relay ? 'relay ON' : 'relay off';
    }
    if (has('speaker', 'recentEdges')) this.speaker.classList.toggle('sounding', !!s.speaker || s.recentEdges);
    if (has('clicks')) this.clicksText.textContent = `speaker: ${s.clicks} click${s.clicks === 1 ? '' : 's'}`;
    if (has('keys')) for (let n = 1; n <= 20; n++) this.keys[n].classList.toggle('down', !!((s.keys >> (n - 1)) & 1));
  }
}
