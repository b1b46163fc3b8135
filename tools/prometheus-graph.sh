#!/usr/bin/env bash
# Renders docs/prometheus-graph.png: Prometheus's own graph page showing one
# simulated input, scraped every second through zomar-exporter, over a minute.
# Usage: tools/prometheus-graph.sh [BUILD_DIR]   (about 80 s; loopback only,
# on ports 18080, 18100, 18387 and 19090, which must be free)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
install_missing_packages prometheus "${ZOMAR_SCREENSHOT_PACKAGES[@]}"
build=${1:-build}
source scripts/scratch.sh

"$build/tools/sim/zomar-sim" --port 18080 --controller 127.0.0.2 --exit-after 300 \
  --input '127.0.0.2:0=sine,period=30,amp=400,offset=500' >/dev/null &
pids+=($!)
"$build/tools/gateway/zomar-exporter" --port 18080 --local-port 18100 \
  --controller '127.0.0.2=Kazánház' --web.listen-address 127.0.0.1:18387 &
pids+=($!)
sed -e 's/127\.0\.0\.1:8387/127.0.0.1:18387/' -e 's/: 15s$/: 1s/' -e 's/scrape_timeout: 10s/scrape_timeout: 1s/' \
  -e 's/refresh_interval: 1m/refresh_interval: 1s/' data/prometheus/prometheus.yml >"$work/prometheus.yml"
cp data/prometheus/zomar-rules.yml data/prometheus/zomar-ranges.yml "$work/"
prometheus --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/tsdb" \
  --web.listen-address=127.0.0.1:19090 --log.level=warn &
pids+=($!)

echo "collecting a minute of readings"
sleep 70
query='zomar_analog_input_value{instance="127.0.0.2",input="0"}'
url="http://127.0.0.1:19090/graph?g0.expr=$(printf %s "$query" | jq -sRr @uri)&g0.tab=0&g0.range_input=1m"
chromium --headless --no-sandbox --disable-gpu --disable-background-networking --disable-component-update \
  --disable-sync --no-first-run --user-data-dir="$work/chromium" --hide-scrollbars --virtual-time-budget=10000 \
  --window-size=1280,800 --screenshot="$PWD/docs/prometheus-graph.png" "$url"
echo "wrote docs/prometheus-graph.png"
