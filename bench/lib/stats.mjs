// Summaries of latency samples (milliseconds).

// The value at the given fraction of the sorted samples (nearest rank).
export function percentile(samples, fraction) {
  if (samples.length === 0) return NaN;
  const sorted = [...samples].sort((a, b) => a - b);
  const rank = Math.ceil(fraction * sorted.length);
  return sorted[Math.min(sorted.length, Math.max(1, rank)) - 1];
}

export function median(samples) {
  if (samples.length === 0) return NaN;
  const sorted = [...samples].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

// Median, 95th percentile and calls per second of a run of sequential calls
// that took wallMs in all (driver time between calls included).
export function summarize(samples, wallMs) {
  return {
    count: samples.length,
    median: median(samples),
    p95: percentile(samples, 0.95),
    perSecond: wallMs > 0 ? (samples.length * 1000) / wallMs : NaN,
  };
}
