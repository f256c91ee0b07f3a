// The speaker through the Web Audio API: the line's edges, at their virtual times, become
// a square wave (line high = current through the coil), through a high-pass filter as the
// cone would move, so a 20 ms pulse is heard as a click and timer 2's PWM as a tone.
// Browsers allow sound only after the user's first click or key; until then it is silent.
// Sound follows virtual time at real-time speed only (at 10x and above it would be
// neither the board's pitch nor its rhythm), so it is silent then too.

const LATENCY = 0.12;  // seconds of audio scheduled ahead of the clock
const LEVEL = 0.3;

export class Speaker {
  constructor() {
    this.ctx = null;
    this.muted = false;
    this.level = 0;   // the line's level at the end of what was played
    this.anchor = null;  // { virt, audio }: virtual time `virt` plays at audio time `audio`
    this.played = 0;
  }

  // Called from a user gesture.
  enable() {
    if (this.ctx) return;
    const AC = window.AudioContext || window.webkitAudioContext;
    if (!AC) return;
    this.ctx = new AC();
    this.filter = this.ctx.createBiquadFilter();
    this.filter.type = 'highpass';
    this.filter.frequency.value = 40;
    this.gain = this.ctx.createGain();
    this.gain.gain.value = this.muted ? 0 : 1;
    this.filter.connect(this.gain).connect(this.ctx.destination);
    // What goes out, for the level meter of the tests and the developer console.
    this.analyser = this.ctx.createAnalyser();
    this.analyser.fftSize = 2048;
    this.gain.connect(this.analyser);
  }

  // The loudest sample of the last 2048 that went out (0..1).
  peak() {
    if (!this.analyser) return 0;
    const a = new Float32Array(this.analyser.fftSize);
    this.analyser.getFloatTimeDomainData(a);
    let m = 0;
    for (const x of a) m = Math.max(m, Math.abs(x));
    return m;
  }

  get state() {
    if (!this.ctx) return 'waiting';
    return this.muted ? 'muted' : this.ctx.state === 'running' ? 'on' : this.ctx.state;
  }

  setMuted(m) {
    this.muted = m;
    if (this.gain) this.gain.gain.value = m ? 0 : 1;
  }

  // The interval (t0, t1] of virtual time, the level at t0 and the edges [t, level] in it.
  play(t0, t1, startLevel, edges, realTime) {
    const ctx = this.ctx;
    if (!ctx || ctx.state !== 'running' || !realTime || t1 <= t0) {
      this.anchor = null;
      return;
    }
    if (!startLevel && edges.length === 0) return;  // silence: nothing to schedule
    const now = ctx.currentTime;
    if (!this.anchor || this.anchor.audio + (t0 - this.anchor.virt) < now ||
        this.anchor.audio + (t0 - this.anchor.virt) > now + 4 * LATENCY) {
      this.anchor = { virt: t0, audio: now + LATENCY };
    }
    const rate = ctx.sampleRate;
    const n = Math.max(1, Math.round((t1 - t0) * rate));
    const buf = ctx.createBuffer(1, n, rate);
    const data = buf.getChannelData(0);
    let level = startLevel, i = 0;
    for (const [t, l] of edges) {
      const end = Math.min(n, Math.max(0, Math.round((t - t0) * rate)));
      data.fill(level ? LEVEL : 0, i, end);
      i = Math.max(i, end);
      level = l;
    }
    data.fill(level ? LEVEL : 0, i, n);
    const src = ctx.createBufferSource();
    src.buffer = buf;
    src.connect(this.filter);
    src.start(this.anchor.audio + (t0 - this.anchor.virt));
    this.played++;
  }
}
