// The anchor of the relevance benchmark: a plain word-level BM25 with light
// stemming, written here independently of sorrel. Words are runs of letters
// and digits, lower-cased; every value of an object counts alike (no field
// weights, no splitting of identifiers).

// A light English stemmer: plural -s/-es/-ies and -ing/-ed endings, so that
// fails, failing and failed meet, and retry and retries.
export function lightStem(word) {
  if (word.length < 4 || !/[a-z]$/.test(word)) return word;
  let w = word;
  if (/ies$/.test(w) && w.length > 4) return w.slice(0, -3) + 'y';
  if (/ied$/.test(w) && w.length > 4) return w.slice(0, -3) + 'y';
  if (/(ss|us|is)$/.test(w)) return w;
  if (/(sses|xes|ches|shes|zes)$/.test(w)) return w.slice(0, -2);
  if (/s$/.test(w)) return w.slice(0, -1);
  if (/ing$/.test(w) && /[aeiouy]/.test(w.slice(0, -3)) && w.length > 5) w = w.slice(0, -3);
  else if (/ed$/.test(w) && /[aeiouy]/.test(w.slice(0, -2)) && !/eed$/.test(w)) w = w.slice(0, -2);
  else return w;
  // stopped: stop, running: run.
  if (/([b-df-hj-np-tv-z])\1$/.test(w) && !/(ll|ss|zz)$/.test(w)) w = w.slice(0, -1);
  return w;
}

export function anchorWords(text) {
  return (text.toLowerCase().match(/[\p{L}\p{N}]+/gu) || []).map(lightStem);
}

// Every text and number of a value, joined.
function valueTexts(value, out) {
  if (typeof value === 'string' || typeof value === 'number') out.push(String(value));
  else if (Array.isArray(value)) value.forEach((v) => valueTexts(v, out));
  else if (value && typeof value === 'object') Object.values(value).forEach((v) => valueTexts(v, out));
  return out;
}

// An index over objects: rank(query, objects) gives the objects holding at
// least one query word, best first, scored with statistics over all objects.
export class AnchorBM25 {
  constructor(objects, { k1 = 1.2, b = 0.75 } = {}) {
    this.k1 = k1;
    this.b = b;
    this.docs = objects.map((object) => {
      const words = anchorWords(valueTexts(object, []).join(' '));
      const tf = new Map();
      for (const word of words) tf.set(word, (tf.get(word) || 0) + 1);
      return { id: object.id, length: words.length, tf };
    });
    this.df = new Map();
    for (const doc of this.docs) for (const word of doc.tf.keys()) this.df.set(word, (this.df.get(word) || 0) + 1);
    this.meanLength = this.docs.reduce((sum, doc) => sum + doc.length, 0) / Math.max(1, this.docs.length);
  }

  // The ids of the objects among `ids` (all when not given) ranked for the query.
  rank(query, ids) {
    const words = [...new Set(anchorWords(query))];
    const n = this.docs.length;
    const allowed = ids ? new Set(ids) : null;
    const scored = [];
    for (const doc of this.docs) {
      if (allowed && !allowed.has(doc.id)) continue;
      let score = 0;
      for (const word of words) {
        const tf = doc.tf.get(word);
        if (!tf) continue;
        const df = this.df.get(word);
        const idf = Math.log(1 + (n - df + 0.5) / (df + 0.5));
        score += (idf * tf * (this.k1 + 1)) / (tf + this.k1 * (1 - this.b + (this.b * doc.length) / this.meanLength));
      }
      if (score > 0) scored.push({ id: doc.id, score });
    }
    scored.sort((a, b) => b.score - a.score);
    return scored.map((s) => s.id);
  }
}
