#!/usr/bin/env bash
# The two-machine story of SyncTwoMachinesTest through `rclone bisync`: two
# local folders (two machines, each with its own bisync work folder) and one
# bucket folder on the local Swift through its S3 API. Prints, for every
# version a step wrote, whether each side ends with it (under its name or as
# a conflict copy), what was lost, and the extra copies each side holds.
# Usage: bench/sync_story_bisync.sh  (starts the local store when needed)
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export KD_TEST_ENV_DIR=${KD_TEST_ENV_DIR:-${TMPDIR:-/tmp}/kd-test-env-$UID}
bash "$root/tests/env/swift.sh" start --lease $$ >/dev/null || exit 1
# shellcheck disable=SC1091
source "$KD_TEST_ENV_DIR/swift.env"

unset AWS_CA_BUNDLE  # rclone refuses it: the CA goes through --ca-cert
export RCLONE_CONFIG_KDBISYNC_TYPE=s3 RCLONE_CONFIG_KDBISYNC_PROVIDER=Other
export RCLONE_CONFIG_KDBISYNC_ENDPOINT="https://$KD_TEST_S3_HOST"
export RCLONE_CONFIG_KDBISYNC_ACCESS_KEY_ID="$KD_TEST_S3_ACCESS_KEY"
export RCLONE_CONFIG_KDBISYNC_SECRET_ACCESS_KEY="$KD_TEST_S3_SECRET_KEY"
export RCLONE_CONFIG_KDBISYNC_FORCE_PATH_STYLE=true

work=$(mktemp -d)
trap 'rclone purge "kdbisync:$bucket" --ca-cert "$KD_TEST_CA_FILE" >/dev/null 2>&1; rm -rf "$work"' EXIT
bucket="kdbisync-$$"
rclone mkdir "kdbisync:$bucket" --ca-cert "$KD_TEST_CA_FILE" || exit 1
mkdir -p "$work/a" "$work/b" "$work/a.work" "$work/b.work"
time=1600000000

write() {  # machine path data time
  mkdir -p "$(dirname "$work/$1/$2")"
  printf '%s' "$3" >"$work/$1/$2"
  touch -d "@$4" "$work/$1/$2"
}
run() {  # machine [--resync]
  rclone bisync "$work/$1" "kdbisync:$bucket/docs" --workdir "$work/$1.work" --ca-cert "$KD_TEST_CA_FILE" \
    "${@:2}" >"$work/log" 2>&1 || { echo "bisync on $1 failed:"; grep -E "ERROR|Failed" "$work/log" | head -3; }
}

for f in x.txt sub/y.txt gone/z.txt gone/w.txt del.txt same.txt; do write a "$f" "first $f" $time; done
run a --resync
run b --resync

write a x.txt "x by a" $((time += 100))
write b x.txt "x by b, longer" $((time += 100))
rm "$work/a/del.txt"
write b del.txt "del edited by b" $((time += 100))
rm -r "$work/a/gone"
write b gone/new.txt "new inside gone" $((time += 100))
for _ in 1 2 3; do run a; run b; done
write a same.txt "first same.txt, and more" 1600000000
for _ in 1 2 3; do run a; run b; done

echo "version: on a, on b"
lost=0
for v in "x by a" "x by b, longer" "del edited by b" "new inside gone" "first same.txt, and more" "first sub/y.txt"; do
  ina=$(grep -rlxF --exclude-dir='*.work' "$v" "$work/a" 2>/dev/null | wc -l)
  inb=$(grep -rlxF "$v" "$work/b" 2>/dev/null | wc -l)
  echo "\"$v\": $ina, $inb"
  ((ina == 0 || inb == 0)) && lost=$((lost + 1))
done
echo "versions missing on a side: $lost"
for m in a b; do
  echo "files on $m:"
  (cd "$work/$m" && find . -type f | sort | sed 's/^/  /')
done
