#!/bin/bash
# End-to-end throughput at the broker's limit, in one run against the local RabbitMQ
# (127.0.0.1:5672, guest/guest) in a private vhost made for the run:
#   - the bare consumer (rabbitmq-c alone: one thread in an amqp_consume_message loop
#     that counts deliveries, on the service's eight dump queues) takes N dump messages
#     from a publisher; it is the reference of the ratios;
#   - a null consumer (the same queues on one bus connection, every delivery dropped by
#     a reader per queue) takes the same N messages: the bus layer's own cost;
#   - the real vardok of the build tree (as root, in a private mount namespace with a
#     scratch directory over /var/log, a stand-in configuration manager answering its
#     request with the default sizes) takes the same N messages.
# Rounds rotate which side goes first; each prints records/s from the first publish
# to the last record stored, CPU seconds per million records, peak RSS and context
# switches per message, then the medians and, round by round, the ratios against the
# bare consumer. Bodies: 64 deterministic ~6 KB bodies of 10 records.
#
# usage: bench/e2e/run.sh [BUILD_DIR] [e2e_driver options]   (BUILD_DIR: build/rel,
#   configured and built as bench/build.sh says)
#   --messages N (20000)  --rounds R (3)  --publishers P (2)  --window W (3000)
#   --old-vardok PATH: a fourth side, an older vardok binary (a copy kept aside before a
#     change), paired round by round with the built one
#   --buffer-kb K (500): vardok's buffer size, as the stand-in configuration manager
#     answers it; the publishers' window counts a full buffer as consumed
#   --stall S [--stall-mode fifo|fail] [--flood F]: vardok alone under a flood with its
#     writer stalled (fifo: the dump file blocks) or failing (fail) for S seconds.
# Needs root (unshare, mount) and the broker: scripts/broker.sh starts one.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$root/build/rel"
if [[ $# -gt 0 && "$1" != --* ]]; then
  build="$1"
  shift
fi
driver="$build/bench/e2e/e2e_driver"
null="$build/bench/e2e/e2e_null_consumer"
bare="$build/bench/e2e/e2e_bare_consumer"
[[ $(id -u) -eq 0 ]] || { echo "run as root: vardok runs in a private mount namespace" >&2; exit 2; }
. "$root/bench/build.sh"
bench_build "$build" e2e_driver e2e_null_consumer e2e_bare_consumer vardok
"$root/scripts/broker.sh"
echo "# $(date -u +%FT%TZ) $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg), build $build"
exec "$driver" --null-consumer "$null" --bare-consumer "$bare" "$@"
