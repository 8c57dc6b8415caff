#!/usr/bin/env bash
# Starts the service in the foreground with working defaults for a first
# try: data under ./data, an API token generated once and kept in
# data/auth-token (readable by you only) unless FERNCOT_AUTH_TOKEN is set.
set -euo pipefail
bin="$1"
export FERNCOT_DATA_DIR="${FERNCOT_DATA_DIR:-data}"
export FERNCOT_DB="${FERNCOT_DB:-$FERNCOT_DATA_DIR/ferncot.db}"
addr="${FERNCOT_ADDR:-:8096}"
mkdir -p "$FERNCOT_DATA_DIR"
if [ -z "${FERNCOT_AUTH_TOKEN:-}" ]; then
  tokfile="$FERNCOT_DATA_DIR/auth-token"
  if [ ! -s "$tokfile" ]; then
    (umask 077; head -c 24 /dev/urandom | base64 | tr -d '/+=\n' > "$tokfile")
  fi
  FERNCOT_AUTH_TOKEN="$(cat "$tokfile")"
  export FERNCOT_AUTH_TOKEN
  token_hint="the token in $tokfile (cat $tokfile)"
else
  token_hint="the value of FERNCOT_AUTH_TOKEN"
fi
host="${addr%:*}"; port="${addr##*:}"
[ -n "$host" ] || host=127.0.0.1
cat <<MSG

  ferncot console: http://$host:$port/
  API token:       paste $token_hint into the "API Token" field and press 保存
  Add a mirror:    paste a clone URL (for example https://github.com/owner/repo.git) and press 添加
  Gitea target:    set FERNCOT_GITEA_URL, FERNCOT_GITEA_USER and FERNCOT_GITEA_TOKEN before make run
  Stop:            Ctrl-C

MSG
exec "$bin"
