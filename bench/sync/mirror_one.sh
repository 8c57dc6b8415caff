#!/usr/bin/env bash
# One mirror the way a plain script would do it: the same git commands as a
# sync run of the engine (set-up, fetch, count, HEAD repair, push with the
# credentials in git's environment, HEAD) and the same Gitea REST calls,
# with curl.
#
#   mirror_one.sh NAME SOURCE
# Environment: DATA (data directory), GITEA (base URL), GITEA_USER,
# GITEA_TOKEN, GITEA_ORG.
set -euo pipefail
name=$1
src=$2
p=$DATA/mirrors/bench/$name.git
export GIT_TERMINAL_PROMPT=0 GIT_LFS_SKIP_SMUDGE=1 GIT_HTTP_VERSION=HTTP/1.1 GIT_ALLOW_PROTOCOL=file:http:https

[ -e "$p/HEAD" ] || git init -q --bare -- "$p"
git -C "$p" config remote.origin.url "$src"
git -C "$p" config remote.origin.fetch '+refs/heads/*:refs/heads/*'
git -C "$p" config http.version HTTP/1.1
git -C "$p" config http.postBuffer 524288000
git -C "$p" config http.lowSpeedLimit 1000
git -C "$p" config http.lowSpeedTime 60
git -C "$p" fetch -q --prune --prune-tags -- "$src" '+refs/heads/*:refs/heads/*' '+refs/tags/*:refs/tags/*'
refs=$(git -C "$p" for-each-ref --format='%(refname)' refs/heads refs/tags)
# HEAD naming a branch the repository lacks is pointed at the source's
# default branch, as the engine does (the HEAD file is read, not asked for).
read -r _ head < "$p/HEAD" || true
nl=$'\n'
if [[ "$nl$refs$nl" != *"$nl$head$nl"* && "$nl$refs" == *"${nl}refs/heads/"* ]]; then
  target=$(git ls-remote --symref -- "$src" HEAD | sed -n 's/^ref: \(refs\/heads\/[^\t]*\)\tHEAD$/\1/p')
  if [[ -n "$target" && "$nl$refs$nl" == *"$nl$target$nl"* ]]; then
    git -C "$p" symbolic-ref HEAD "$target"
  fi
fi

api=$GITEA/api/v1
auth="Authorization: token $GITEA_TOKEN"
code=$(curl -s -o /dev/null -w '%{http_code}' -H "$auth" -H 'Accept: application/json' "$api/repos/$GITEA_ORG/$name")
if [ "$code" = 404 ]; then
  curl -s -o /dev/null -H "$auth" -H 'Content-Type: application/json' \
    -d "{\"name\":\"$name\",\"auto_init\":false,\"private\":false}" "$api/orgs/$GITEA_ORG/repos"
fi
url=$GITEA/$GITEA_ORG/$name.git
basic=$(printf '%s:%s' "$GITEA_USER" "$GITEA_TOKEN" | base64 -w0)
GIT_CONFIG_COUNT=1 GIT_CONFIG_KEY_0="http.$url.extraHeader" \
  GIT_CONFIG_VALUE_0="Authorization: Basic $basic" \
  git -C "$p" push -q --mirror -- "$url"
branch=$(git -C "$p" symbolic-ref --short HEAD)
curl -s -o /dev/null -X PATCH -H "$auth" -H 'Content-Type: application/json' \
  -d "{\"default_branch\":\"$branch\"}" "$api/repos/$GITEA_ORG/$name"
