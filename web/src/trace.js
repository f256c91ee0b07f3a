// A live trace of a few lines over the last half second of virtual time: the speaker line
// from its own edges (exact times), the relay and LED1..2 as sampled at every frame.

const WINDOW = 0.5;  // seconds of virtual time across the canvas
const KEEP = 4096;   // edges kept per line

class Line {
  constructor(name) {
    this.name = name;
    this.edges = [];  // [t, level], in time order
    this.level = 0;
  }
  set(t, level) {
    if (level === this.level) return;
    this.level = level;
    this.edges.push([t, level]);
    if (this.edges.length > KEEP) this.edges.splice(0, this.edges.length - KEEP);
  }
  clear(t, level) {
    this.edges = [[t, level]];
    this.level = level;
  }
}

export class Trace {
  constructor(canvas) {
    this.canvas = canvas;
    this.lines = [new Line('speaker'), new Line('relay'), new Line('LED1'), new Line('LED2')];
    this.t = 0;
    this.gaps = [];  // [t0, t1] where speaker edges were left out (too many for a frame)
  }

  reset(m) {
    this.drawnFlat = null;
    const [spk, relay, l1, l2] = this.lines;
    spk.clear(m.t, m.speaker ? 1 : 0);
    relay.clear(m.t, m.relay ? 1 : 0);
    l1.clear(m.t, m.leds & 1);
    l2.clear(m.t, (m.leds >> 1) & 1);
    this.gaps = [];
    this.t = m.t;
  }

  frame(m, state) {
    const [spk, relay, l1, l2] = this.lines;
    for (const [t, l] of m.edges || []) spk.set(t, l);
    if (m.edgesDropped) this.gaps.push([m.t0, m.t]);
    relay.set(m.t, state.relay ? 1 : 0);
    l1.set(m.t, state.leds & 1);
    l2.set(m.t, (state.leds >> 1) & 1);
    this.t = m.t;
    while (this.gaps.length && this.gaps[0][1] < this.t - WINDOW) this.gaps.shift();
  }

  // Redraws unless the picture would be the same: every line flat over the window, at the
  // levels already drawn.
  draw() {
    const t0w = this.t - WINDOW;
    const flat = !this.gaps.length && this.lines.every((l) => !l.edges.length || l.edges[l.edges.length - 1][0] <= t0w);
    const levels = this.lines.map((l) => l.level).join('');
    if (flat && this.drawnFlat === levels) return;
    this.drawnFlat = flat ? levels : null;
    const c = this.canvas, g = c.getContext('2d');
    const w = c.width, h = c.height, left = 60, rowH = h / this.lines.length;
    g.clearRect(0, 0, w, h);
    g.font = '12px sans-serif';
    const t1 = this.t, t0 = t1 - WINDOW;
    const x = (t) => left + ((t - t0) / WINDOW) * (w - left);
    g.fillStyle = 'rgba(255,80,80,0.25)';
    for (const [a, b] of this.gaps) g.fillRect(x(Math.max(a, t0)), 0, x(b) - x(Math.max(a, t0)), rowH);
    this.lines.forEach((line, i) => {
      const top = i * rowH + 4, bottom = (i + 1) * rowH - 4;
      const y = (l) => (l ? top : bottom);
      g.fillStyle = '#cfe8d8';
      g.fillText(line.name, 4, (top + bottom) / 2 + 4);
      g.strokeStyle = i === 0 ? '#f5f5a0' : '#7fd0ff';
      g.beginPath();
      // The level at t0: that of the last change before it (or the first one known).
      let k = line.edges.length - 1;
      while (k >= 0 && line.edges[k][0] > t0) k--;
      let level = k >= 0 ? line.edges[k][1] : line.edges.length ? line.edges[0][1] : line.level;
      g.moveTo(left, y(level));
      for (let j = k + 1; j < line.edges.length; j++) {
        const [t, l] = line.edges[j];
        g.lineTo(x(t), y(level));
        g.lineTo(x(t), y(l));
        level = l;
      }
      g.lineTo(w, y(level));
      g.stroke();
    });
  }
}
