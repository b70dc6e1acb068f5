// The page's own figures, read by people (the header) and by the
// benchmarks (window.tlkStats): frames per second from the page's frame
// timer, the time to draw a frame, and the latency from a sample taken on
// the target's line to its point drawn (median of the last ones).

const LATENCIES = 101;

export const stats = {
  frames: 0,  // frames drawn since the page started
  fps: 0,  // frames in the last second
  drawMs: 0,  // time the last frame took to draw
  drawnFrames: 0,  // frames that drew something
  drawMsTotal: 0,  // their time together
  latencyMs: null,  // median of the last latencies
  latencies: [],
  boards: {},  // com -> {total, received, serverRate, pageRate, lastTime}
};

let windowStart = 0;
let windowFrames = 0;

export function frameDone(now, drawMs, drew) {
  ++stats.frames;
  ++windowFrames;
  stats.drawMs = drawMs;
  if (drew) {
    ++stats.drawnFrames;
    stats.drawMsTotal += drawMs;
  }
  if (!windowStart) windowStart = now;
  if (now - windowStart >= 1000) {
    stats.fps = (windowFrames * 1000) / (now - windowStart);
    windowStart = now;
    windowFrames = 0;
  }
}

// sampledAtMs: the Unix time in ms at which the newest drawn point was taken.
export function pointDrawn(sampledAtMs) {
  const latency = performance.timeOrigin + performance.now() - sampledAtMs;
  stats.latencies.push(latency);
  if (stats.latencies.length > LATENCIES) stats.latencies.shift();
  const sorted = [...stats.latencies].sort((a, b) => a - b);
  stats.latencyMs = sorted[Math.floor(sorted.length / 2)];
}

export function boardStats(com) {
  if (!stats.boards[com]) stats.boards[com] = { total: 0, received: 0, serverRate: 0, pageRate: 0, lastTime: NaN };
  return stats.boards[com];
}
