# Sourced by test.sh and wheels.sh: ending what a run started, when it is
# stopped.  Their children run in process groups of their own (a stage's
# group; timeout's, under the wheels' check), which Ctrl-C does not reach
# and which outlive the parent that is killed: the whole tree is found
# first, from the parent links, then each process and each group is ended.
# Safe under set -e.

live_pids() {  # live_pids PID...: those still running (not exited, not zombies)
  [ $# -gt 0 ] || return 0
  ps -o pid=,stat= -p "$(IFS=,; echo "$*")" 2>/dev/null | awk '$2 !~ /^Z/ { print $1 }'
}

tree_pids() {  # tree_pids PID...: those and every process below them
  ps -e -o pid=,ppid= | awk -v roots="$*" '
    BEGIN { n = split(roots, r, " "); for (i = 1; i <= n; i++) keep[r[i]] = 1 }
    { parent[$1] = $2 }
    END {
      do { grew = 0; for (p in parent) if (!(p in keep) && (parent[p] in keep)) { keep[p] = 1; grew = 1 } } while (grew)
      for (p in keep) print p
    }'
}

tree_rss() {  # tree_rss ROOT...: "ROOT MB" for each, the resident memory of it and every process below it
  ps -e -o pid=,ppid=,rss= | awk -v roots="$*" '
    BEGIN { n = split(roots, r, " ") }
    { parent[$1] = $2; rss[$1] = $3 }
    END {
      for (i = 1; i <= n; i++) {
        total = 0
        for (p in parent) { q = p; while (q in parent && q != r[i] && q > 1) q = parent[q]; if (q == r[i]) total += rss[p] }
        printf "%s %d\n", r[i], total / 1024
      }
    }'
}

stop_tree() {  # stop_tree PID...: TERM to them, all below them and their groups; KILL what is left after 60 s
  local mine all=("$@") g left sweep waited=0
  mine=$(ps -o pgid= -p $$ | tr -d ' ')
  # A few sweeps: a process may start another while the first ones end.
  for sweep in 1 2 3; do
    mapfile -t all < <(tree_pids "${all[@]}" | sort -un)
    for g in $(ps -o pgid= -p "$(IFS=,; echo "${all[*]}")" 2>/dev/null | sort -un); do
      [ "$g" = "$mine" ] || kill -TERM -- "-$g" 2>/dev/null || true
    done
    kill -TERM "${all[@]}" 2>/dev/null || true
    sleep 0.2
  done
  while left=$(live_pids "${all[@]}") && [ -n "$left" ] && [ $waited -lt 300 ]; do
    sleep 0.2
    waited=$((waited + 1))
  done
  [ -z "$left" ] || kill -KILL $left 2>/dev/null || true
  return 0
}
