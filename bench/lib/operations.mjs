// The measured operations on each server (a write, a lookup, two searches and
// a ping): their calls and the checks of their first replies.
import { resultText } from './measure.mjs';
import {
  entityOf,
  kMissEverywhereQuery,
  kMissQuery,
  kSearchQuery,
  makeRandom,
  recordFields,
  recordID,
} from './workload.mjs';

// Writes use record numbers far from those of the loaded workspace.
const kFirstWritten = 5_000_000;

function toolCall(name, args) {
  return { method: 'tools/call', params: { name, arguments: args } };
}

function ping() {
  return { method: 'ping' };
}

// A stored record picked at random from the `size` loaded ones.
function randomID(random, size) {
  return recordID(Math.floor(random() * size));
}

// The calls on a sorrel workspace loaded with records 0 .. size-1. `k` numbers
// the call; writes with different numbers hold different texts.
export function sorrelOperations(size, seed) {
  const random = makeRandom(seed);
  return {
    lookup: {
      tool: 'get_record',
      call: () => toolCall('get_record', { id: randomID(random, size) }),
      check: (reply) => {
        if (!JSON.parse(resultText(reply)).id) throw new Error('get_record gave no record');
      },
    },
    search: {
      tool: 'retrieve_records',
      call: () => toolCall('retrieve_records', { query: kSearchQuery }),
      check: (reply) => ({ hits: JSON.parse(resultText(reply)).count }),
    },
    miss: {
      tool: 'retrieve_records',
      call: () => toolCall('retrieve_records', { query: kMissQuery }),
      check: (reply) => ({ hits: JSON.parse(resultText(reply)).count }),
    },
    missAll: {
      tool: 'retrieve_records',
      call: () => toolCall('retrieve_records', { query: kMissEverywhereQuery }),
      check: (reply) => ({ hits: JSON.parse(resultText(reply)).count }),
    },
    ping: { tool: 'ping', call: ping },
    write: {
      tool: 'submit_record',
      call: (k) =>
        toolCall('submit_record', recordFields(kFirstWritten + k, { searchable: false })),
      check: (reply) => {
        if (!JSON.parse(resultText(reply)).id) throw new Error('submit_record gave no record');
      },
    },
  };
}

// The same calls on the peer, whose entities are named after the records.
export function peerOperations(size, seed) {
  const random = makeRandom(seed);
  return {
    lookup: {
      tool: 'open_nodes',
      call: () => toolCall('open_nodes', { names: [randomID(random, size)] }),
      check: (reply) => {
        if (JSON.parse(resultText(reply)).entities.length !== 1) {
          throw new Error('open_nodes did not find the entity');
        }
      },
    },
    search: {
      tool: 'search_nodes',
      call: () => toolCall('search_nodes', { query: kSearchQuery }),
      check: (reply) => ({ hits: JSON.parse(resultText(reply)).entities.length }),
    },
    miss: {
      tool: 'search_nodes',
      call: () => toolCall('search_nodes', { query: kMissQuery }),
      check: (reply) => ({ hits: JSON.parse(resultText(reply)).entities.length }),
    },
    ping: { tool: 'ping', call: ping },
    write: {
      tool: 'create_entities',
      call: (k) => {
        const record = {
          id: `written-${k}`,
          ...recordFields(kFirstWritten + k, { searchable: false }),
        };
        return toolCall('create_entities', { entities: [entityOf(record)] });
      },
    },
  };
}

// The floors, as participants of the ping and write rounds.
export const pipeFloorOperation = { tool: 'pipe echo', call: ping };
export const commitFloorOperation = {
  tool: 'durable commit',
  call: ping,
  // The commit's own time, without the pipe round trip around it.
  sample: (ms, reply) => reply.result.commit_ms,
};
