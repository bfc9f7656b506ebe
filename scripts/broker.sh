#!/bin/bash
# Makes sure a RabbitMQ answers on 127.0.0.1:5672: reuses one that does, otherwise
# starts the Debian rabbitmq-server bound to loopback only (AMQP, epmd and the
# distribution port), and waits until it accepts connections.
set -euo pipefail

answers() { timeout 1 bash -c 'exec 3<>/dev/tcp/127.0.0.1/5672' 2>/dev/null; }

if answers; then
  exit 0
fi

export RABBITMQ_NODE_IP_ADDRESS=127.0.0.1
export RABBITMQ_NODE_PORT=5672
export RABBITMQ_DIST_PORT=25672
export ERL_EPMD_ADDRESS=127.0.0.1
export RABBITMQ_NODENAME=rabbit@localhost
export RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS="-kernel inet_dist_use_interface {127,0,0,1}"
echo "starting rabbitmq-server on 127.0.0.1:5672" >&2
mkdir -p /var/log/rabbitmq /var/lib/rabbitmq
chown rabbitmq:rabbitmq /var/log/rabbitmq /var/lib/rabbitmq
rabbitmq-server -detached >/dev/null 2>&1 || true
for _ in $(seq 1 120); do
  if answers; then
    exit 0
  fi
  sleep 0.5
done
echo "rabbitmq-server did not start; see /var/log/rabbitmq/" >&2
exit 1
