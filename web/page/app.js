// The page's behaviour: asks /api/tts for 16 kHz PCM with its marks as
// NDJSON, plays each piece through Web Audio as it arrives, highlights the
// text from mark to mark in step with what is heard, draws the waveform heard
// so far, and offers the audio as WAV and the marks as WebVTT.
'use strict';

const RATE_LEAD = 0.08; // seconds of lead before the first piece plays

const $ = (id) => document.getElementById(id);
const els = {
  form: $('form'), text: $('text'), voice: $('voice'), speed: $('speed'),
  speedValue: $('speed-value'), speak: $('speak'), stop: $('stop'),
  transcript: $('transcript'), wave: $('wave'), elapsed: $('elapsed'), total: $('total'),
  wav: $('download-wav'), vtt: $('download-vtt'), status: $('status'), error: $('error'),
};

// What the page is doing, readable by scripts (the page's own tests among them).
const state = window.ttsweb = {
  phase: 'idle', seen: [], played: 0, duration: 0, ended: false, wavUrl: null, vttUrl: null,
};

let session = null;

function say(text) { els.status.textContent = text; }
function fail(text) {
  els.error.textContent = text;
  state.phase = 'error';
}

function escapeXml(s) {
  return s.replace(/[<>&"']/g, (c) => ({ '<': '&lt;', '>': '&gt;', '&': '&amp;', '"': '&quot;', "'": '&apos;' })[c]);
}

// The document to send and the transcript's segments: [{mark, text}], each
// segment read from its mark (null: before the first) to the next.
function prepare(source) {
  const trimmed = source.trim();
  if (!/^<speak[\s>]/.test(trimmed) && !/<mark\b/.test(trimmed)) {
    const sentences = trimmed.match(/[^.!?]+[.!?]*\s*/g) || [trimmed];
    const doc = '<speak>' + sentences.map((s, i) => `<mark name="s${i + 1}"/>` + escapeXml(s)).join('') + '</speak>';
    return { doc, segments: sentences.map((s, i) => ({ mark: `s${i + 1}`, text: s })) };
  }
  const doc = /^<speak[\s>]/.test(trimmed) ? trimmed : `<speak>${trimmed}</speak>`;
  const xml = new DOMParser().parseFromString(doc, 'application/xml');
  if (xml.getElementsByTagName('parsererror').length > 0) return null;
  const segments = [{ mark: null, text: '' }];
  const walk = (node) => {
    for (const child of node.childNodes) {
      if (child.nodeType === Node.TEXT_NODE || child.nodeType === Node.CDATA_SECTION_NODE) {
        segments[segments.length - 1].text += child.nodeValue;
      } else if (child.nodeType === Node.ELEMENT_NODE) {
        if (child.localName === 'mark') segments.push({ mark: child.getAttribute('name'), text: '' });
        else walk(child);
      }
    }
  };
  walk(xml.documentElement);
  return { doc, segments: segments.filter((s) => s.mark !== null || s.text.trim() !== '') };
}

function showTranscript(segments) {
  els.transcript.replaceChildren(...segments.map((s) => {
    const span = document.createElement('span');
    span.textContent = s.text;
    if (s.mark !== null) span.dataset.mark = s.mark;
    return span;
  }));
}

function highlight(name) {
  let before = true;
  for (const span of els.transcript.children) {
    const current = span.dataset.mark === name;
    if (current) before = false;
    span.classList.toggle('current', current);
    span.classList.toggle('heard', before);
    if (current) span.setAttribute('aria-current', 'true');
    else span.removeAttribute('aria-current');
  }
  state.seen.push(name);
}

function decodeBase64(b64) {
  const bin = atob(b64);
  const bytes = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; ++i) bytes[i] = bin.charCodeAt(i);
  return bytes;
}

// The WAV of 16-bit mono samples at `rate`.
function wavBlob(chunks, rate) {
  const total = chunks.reduce((n, c) => n + c.length, 0);
  const buf = new ArrayBuffer(44 + total * 2);
  const v = new DataView(buf);
  const tag = (o, s) => { for (let i = 0; i < 4; ++i) v.setUint8(o + i, s.charCodeAt(i)); };
  tag(0, 'RIFF'); v.setUint32(4, 36 + total * 2, true); tag(8, 'WAVE');
  tag(12, 'fmt '); v.setUint32(16, 16, true); v.setUint16(20, 1, true); v.setUint16(22, 1, true);
  v.setUint32(24, rate, true); v.setUint32(28, rate * 2, true); v.setUint16(32, 2, true);
  v.setUint16(34, 16, true); tag(36, 'data'); v.setUint32(40, total * 2, true);
  let o = 44;
  for (const c of chunks) for (let i = 0; i < c.length; ++i, o += 2) v.setInt16(o, c[i], true);
  return new Blob([buf], { type: 'audio/wav' });
}

function stamp(t) {
  const ms = Math.max(0, Math.round(t * 1000));
  const p = (n, w) => String(n).padStart(w, '0');
  return `${p(Math.floor(ms / 3600000), 2)}:${p(Math.floor(ms / 60000) % 60, 2)}:${p(Math.floor(ms / 1000) % 60, 2)}.${p(ms % 1000, 3)}`;
}

// Cues from each mark to the next later one, the last to the end.
function vttBlob(marks, duration) {
  let out = 'WEBVTT\n';
  marks.forEach((m, i) => {
    const next = marks.slice(i + 1).find((n) => n.t > m.t);
    let end = next ? next.t : duration;
    if (end <= m.t) end = m.t + 0.001;
    const text = m.name.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/[\r\n]/g, ' ');
    out += `\n${stamp(m.t)} --> ${stamp(end)}\n${text}\n`;
  });
  return new Blob([out], { type: 'text/vtt' });
}

function drawWave(s) {
  const c = els.wave;
  const w = c.width = c.clientWidth || 800;
  const h = c.height;
  const g = c.getContext('2d');
  g.clearRect(0, 0, w, h);
  const heard = Math.min(s.samples.length, Math.floor(state.played * s.rate));
  const span = Math.max(s.samples.length, 1);
  g.fillStyle = '#1d5fa8';
  const perPx = span / w;
  for (let x = 0; x < w && x * perPx < heard; ++x) {
    let lo = 0; let hi = 0;
    const end = Math.min(heard, Math.floor((x + 1) * perPx));
    for (let i = Math.floor(x * perPx); i < end; ++i) {
      const v = s.samples[i];
      if (v < lo) lo = v;
      if (v > hi) hi = v;
    }
    const y0 = h / 2 - (hi / 32768) * (h / 2);
    const y1 = h / 2 - (lo / 32768) * (h / 2);
    g.fillRect(x, y0, 1, Math.max(1, y1 - y0));
  }
}

// Appends samples to one growing Int16Array (doubling, so appends stay cheap).
function appendSamples(s, pcm) {
  if (s.samples.length + pcm.length > s.capacity.length) {
    const bigger = new Int16Array(Math.max(s.capacity.length * 2, s.samples.length + pcm.length));
    bigger.set(s.samples);
    s.capacity = bigger;
  }
  s.capacity.set(pcm, s.samples.length);
  s.samples = s.capacity.subarray(0, s.samples.length + pcm.length);
}

function play(s, bytes) {
  // A piece may end in the middle of a sample: its last byte waits for the next.
  let data = bytes;
  if (s.carry) { data = new Uint8Array(bytes.length + 1); data[0] = s.carry[0]; data.set(bytes, 1); s.carry = null; }
  if (data.length % 2 === 1) { s.carry = data.slice(data.length - 1); data = data.subarray(0, data.length - 1); }
  if (data.length === 0) return;
  const pcm = new Int16Array(data.length / 2);
  const view = new DataView(data.buffer, data.byteOffset, data.length);
  for (let i = 0; i < pcm.length; ++i) pcm[i] = view.getInt16(i * 2, true);
  s.chunks.push(pcm);
  appendSamples(s, pcm);
  const buffer = s.ctx.createBuffer(1, pcm.length, s.rate);
  const ch = buffer.getChannelData(0);
  for (let i = 0; i < pcm.length; ++i) ch[i] = pcm[i] / 32768;
  const src = s.ctx.createBufferSource();
  src.buffer = buffer;
  src.connect(s.ctx.destination);
  if (s.start === null) s.start = s.ctx.currentTime + RATE_LEAD;
  // A piece that arrives late (the sound ran dry) starts now, and what follows shifts with it.
  const at = Math.max(s.start + s.queued, s.ctx.currentTime);
  s.start = at - s.queued;
  src.start(at);
  s.sources.push(src);
  s.queued += pcm.length / s.rate;
  state.duration = s.queued;
  els.total.textContent = `${s.queued.toFixed(1)} s`;
}

function tick(s) {
  if (session !== s) return;
  if (s.start !== null) {
    state.played = Math.max(0, Math.min(s.ctx.currentTime - s.start, s.queued));
    els.elapsed.textContent = `${state.played.toFixed(1)} s`;
    while (s.nextMark < s.marks.length && s.marks[s.nextMark].t <= state.played) {
      highlight(s.marks[s.nextMark].name);
      ++s.nextMark;
    }
    drawWave(s);
    if (s.done && state.played >= s.queued - 0.001) {
      finish(s, 'Done.');
      return;
    }
  }
  requestAnimationFrame(() => tick(s));
}

function finish(s, message) {
  if (session !== s) return;
  session = null;
  state.phase = state.phase === 'error' ? 'error' : 'done';
  els.speak.disabled = false;
  els.stop.disabled = true;
  const complete = state.phase === 'done' && message === 'Done.';
  for (const span of els.transcript.children) {
    span.classList.remove('current');
    span.removeAttribute('aria-current');
    if (complete) span.classList.add('heard');
  }
  if (s.chunks.length > 0) {
    state.wavUrl = URL.createObjectURL(wavBlob(s.chunks, s.rate));
    els.wav.href = state.wavUrl;
    els.wav.hidden = false;
    state.vttUrl = URL.createObjectURL(vttBlob(s.marks, s.queued));
    els.vtt.href = state.vttUrl;
    els.vtt.hidden = false;
  }
  say(message);
}

function stop() {
  const s = session;
  if (!s) return;
  s.abort.abort();
  for (const src of s.sources) { try { src.stop(); } catch (e) { /* not started */ } }
  finish(s, 'Stopped.');
}

function line(s, text) {
  if (text.trim() === '') return;
  const msg = JSON.parse(text);
  if (msg.format) s.rate = msg.format.rate;
  else if (msg.audio !== undefined) play(s, decodeBase64(msg.audio));
  else if (msg.mark !== undefined) s.marks.push({ name: msg.mark, t: msg.ms / 1000 });
  else if (msg.end) s.done = true;
  else if (msg.error) {
    fail(`The synthesis failed: ${msg.error.message}` + (msg.error.name ? ` (${msg.error.name})` : ''));
    s.done = true;
  }
}

async function speak() {
  stop();
  els.error.textContent = '';
  const prepared = prepare(els.text.value);
  if (!prepared) { fail('The SSML is not well-formed: check its tags.'); els.text.focus(); return; }
  if (els.text.value.trim() === '') { fail('Type some text first.'); els.text.focus(); return; }
  showTranscript(prepared.segments);
  for (const u of [state.wavUrl, state.vttUrl]) if (u) URL.revokeObjectURL(u);
  Object.assign(state, { phase: 'playing', seen: [], played: 0, duration: 0, ended: false, wavUrl: null, vttUrl: null });
  els.wav.hidden = true;
  els.vtt.hidden = true;
  const s = {
    ctx: new AudioContext(), abort: new AbortController(), rate: 16000, start: null, queued: 0,
    sources: [], chunks: [], samples: new Int16Array(0), capacity: new Int16Array(0),
    marks: [], nextMark: 0, done: false, carry: null,
  };
  session = s;
  els.speak.disabled = true;
  els.stop.disabled = false;
  say('Synthesising…');
  requestAnimationFrame(() => tick(s));
  try {
    const res = await fetch('/api/tts', {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, signal: s.abort.signal,
      body: JSON.stringify({
        text: prepared.doc, ssml: true, voice: els.voice.value, speed: Number(els.speed.value),
        format: 'pcm', marks: 'ndjson',
      }),
    });
    if (!res.ok) {
      let detail = `HTTP ${res.status}`;
      try { const e = (await res.json()).error; detail = e.message + (e.name ? ` (${e.name})` : ''); } catch (e) { /* not JSON */ }
      fail(`The request was refused: ${detail}`);
      finish(s, '');
      return;
    }
    say('Speaking…');
    const reader = res.body.getReader();
    const decoder = new TextDecoder();
    let pending = '';
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      pending += decoder.decode(value, { stream: true });
      let nl;
      while ((nl = pending.indexOf('\n')) >= 0) {
        line(s, pending.slice(0, nl));
        pending = pending.slice(nl + 1);
      }
    }
    line(s, pending);
    if (!s.done) fail('The stream ended early.');
    s.done = true;
    state.ended = true;
    if (s.start === null) finish(s, '');
  } catch (e) {
    if (e.name === 'AbortError') return;
    fail(`The gateway could not be reached: ${e.message}`);
    s.done = true;
    finish(s, '');
  }
}

async function loadVoices() {
  try {
    const res = await fetch('/api/voices');
    const voices = await res.json();
    els.voice.replaceChildren(...voices.map((v) => {
      const o = document.createElement('option');
      o.value = String(v.id);
      o.textContent = `${v.language_name}${v.variant === 'default' ? '' : ' ' + v.variant} (${v.name})`;
      return o;
    }));
  } catch (e) {
    fail('The list of voices could not be loaded.');
  }
}

els.form.addEventListener('submit', (e) => { e.preventDefault(); speak(); });
els.stop.addEventListener('click', stop);
els.text.addEventListener('keydown', (e) => {
  if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) { e.preventDefault(); speak(); }
});
els.speed.addEventListener('input', () => { els.speedValue.textContent = `${Number(els.speed.value).toFixed(1)}×`; });
loadVoices();
