# Sourced by scripts/test.sh and .ci/run. Each stage writes its whole output to
# build/logs/<stage>.log; a green stage prints one summary line, a red one
# prints what failed in full (compiler output, the failing tests' output) and
# ends the run. Needs `root` and `jobs` set.

logs="$root/build/logs"
mkdir -p "$logs"

# Prints the stage's name at its start, so a long stage shows what is running.
stage_begin() {
  printf '%-18s ' "$1:"
  stage_t0=$SECONDS
}

# stage_end SUMMARY [untimed]
stage_end() {
  if [ "${2:-}" = untimed ]; then echo "$1"; else echo "$1 ($((SECONDS - stage_t0)) s)"; fi
}

stage_fail() {
  echo "FAILED (full log: ${2#"$root"/})"
  echo "$1"
  exit 1
}

# Counts the lines of $2 matching the extended regex $1 (0 when none).
count_lines() {
  grep -Ec -- "$1" "$2" || true
}

# Ninja's progress lines ("[12/375] Building CXX object ..."), bare or indented by pip.
progress='^ *\[[0-9]+/[0-9]+\] '

# What the compilers and the build tool said: every line after the first
# progress line that is not one, up to the packaging of a wheel; the whole log
# when the build never started.
build_output() {
  local out
  out=$(re="$progress" awk '$0 ~ ENVIRON["re"] { on = 1; next } /^ *\*\*\* Installing/ { on = 0 } on' "$1")
  if [ -n "$out" ]; then echo "$out"; else cat "$1"; fi
}

# build_summary LOG: the step and warning counts; every warning's context when there are any.
build_summary() {
  local steps warnings
  steps=$(count_lines "$progress" "$1")
  warnings=$(count_lines 'warning:' "$1")
  if [ "$warnings" = 0 ]; then
    build_counts="$steps build steps, no compiler warnings"
  else
    echo "compiler warnings:"
    build_output "$1"
    build_counts="$steps build steps, compiler warnings: $warnings"
  fi
}

set_up_stage() {
  local log="$logs/setup.log"
  stage_begin "set-up"
  bash "$root/scripts/setup.sh" --tests >"$log" 2>&1 || stage_fail "$(cat "$log")" "$log"
  local installed
  installed=$(grep -m1 '^installing system packages' "$log" || true)
  stage_end ".venv ready${installed:+; $installed}"
}

# cmake_stage LABEL BUILD_DIR CONFIGURE_ARGS...: configures and builds (only the
# targets in $build_targets when it is set); the compiler output of a failing
# build, and every warning of a green one, is printed.
cmake_stage() {
  local label=$1 dir=$2 log
  shift 2
  log="$logs/$(basename "$dir")-build.log"
  stage_begin "$label"
  local targets=()
  [ -n "${build_targets:-}" ] && targets=(--target $build_targets)
  if ! { cmake -S "$root" -B "$dir" -G Ninja "$@" && cmake --build "$dir" -j "$jobs" "${targets[@]}"; } >"$log" 2>&1; then
    stage_fail "$(build_output "$log")" "$log"
  fi
  build_summary "$log"
  stage_end "$build_counts"
}

# ctest_stage LABEL BUILD_DIR [CTEST_ARGS...]: the failing tests' output in full, the passing ones' not at all.
ctest_stage() {
  local label=$1 dir=$2 log
  shift 2
  log="$logs/$(basename "$dir")-ctest.log"
  stage_begin "$label"
  if ! ctest --test-dir "$dir" --output-on-failure -j "$jobs" "$@" >"$log" 2>&1; then
    stage_fail "$(grep -Ev '^ +Start +[0-9]+: |^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed +[0-9.]+ sec$' "$log")" "$log"
  fi
  stage_end "$(grep -m1 'tests passed' "$log" || echo "no tests")"
}

# module_stage DIR: installs the module and its test hooks into .venv from the
# build tree DIR that cmake_stage built, so the engine is compiled once for both
# test suites; pip configures the same tree again and builds only what changed.
module_stage() {
  local dir=$1 log="$logs/module-install.log"
  stage_begin "module install"
  if ! python -m pip install -v --no-build-isolation -C build-dir="$dir" \
      -C cmake.define.VOSTREL_BUILD_TESTS=ON -C cmake.define.VOSTREL_TEST_HOOKS=ON \
      -C "build.targets=_vostrel;_vostrel_testing" "$root" >"$log" 2>&1; then
    stage_fail "$(build_output "$log")" "$log"
  fi
  build_summary "$log"
  stage_end "$build_counts; installed into .venv with the test hooks"
}

# pytest_stage ARGS...: pytest's own report of a red run, its last line of a green one.
# pytest runs in tests/py, so a path given from the checkout (tests/py/test_x.py,
# as a shell completes it, with or without ::test) is made absolute first.
pytest_stage() {
  local log="$logs/pytest.log" args=() arg rc=0
  for arg in "$@"; do
    if [[ "${arg#./}" == tests/py/* && -e "$root/${arg%%::*}" ]]; then arg="$root/${arg#./}"; fi
    args+=("$arg")
  done
  stage_begin "pytest"
  (cd "$root/tests/py" && python -m pytest -q "${args[@]}") >"$log" 2>&1 || rc=$?
  # pytest's exit code 5: it collected nothing, e.g. a -k expression that matched no test.
  if [ "$rc" = 5 ]; then
    echo "no test matched the arguments ($(tail -n 1 "$log" | sed -E 's/^=+ //; s/ =+$//'))"
    exit 5
  fi
  [ "$rc" = 0 ] || stage_fail "$(cat "$log")" "$log"
  stage_end "$(tail -n 1 "$log" | sed -E 's/^=+ //; s/ =+$//')" untimed
}
