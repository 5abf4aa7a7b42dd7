#!/usr/bin/env bash
# Each build-system integration, used as a project uses it: a small program that prints the
# stamped number is built several times, and after every build the program, the stamped files
# and the build-number file must agree; a fixed number must rebuild nothing, and a target that
# does not use the number must never be rebuilt. Also the packages, Tagsmith as a CMake
# subproject, the quick start without GoogleTest, and the version written once.
#   builds.sh <case>    (ctest runs each case as a test labelled integration)
# Environment: TAGSMITH (the built tool), SOURCE_DIR, BUILD_DIR (its build tree). A case whose
# tools this machine lacks exits 77, which ctest counts as skipped.
set -euo pipefail

: "${TAGSMITH:?}" "${SOURCE_DIR:?}" "${BUILD_DIR:?}"
scratch=$(mktemp -d "${TMPDIR:-/tmp}/tagsmith-integration.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

fail() {
  echo "FAILED: $*" >&2
  exit 1
}
need() {
  for tool; do command -v "$tool" >/dev/null || { echo "skipped: no $tool"; exit 77; }; done
}
# Mono's xbuild (6.8) now and then hangs once its build is done, every thread waiting (seen with
# several builds at once on a loaded machine): one that said its build succeeded and then hangs
# is ended after a while and counts as done; any other hang fails the case.
xbuild() {
  local log status
  log=$(mktemp -p "$scratch" xbuild.XXXXXX)
  timeout -k 5 "${XBUILD_TIMEOUT:-120}" xbuild "$@" >"$log" 2>&1 && status=0 || status=$?
  cat "$log"
  if ((status == 124 || status == 137)) && grep -q "Build succeeded" "$log"; then
    echo "(xbuild hung after its build succeeded, and was ended)"
    status=0
  fi
  rm -f "$log"
  return "$status"
}
# A file's modification time to the nanosecond: unchanged means not rebuilt.
stamp_of() { stat -c %y "$@"; }
# The first line's number, as the tool reads it.
number_in() { sed -n '1{s/[^0-9].*//;p;}' "$1"; }

# The stamped sources every case builds from: the Make recipe's rules, header and info file, a
# program that prints the header's number and one that does not use it.
project() {
  local dir=$1
  mkdir -p "$dir"
  cp "$SOURCE_DIR"/examples/recipes/make/{rules.txt,version.h.in,build-info.txt.in} "$dir/"
  printf '0\n' >"$dir/build-number.txt"
  printf '#include <stdio.h>\n#include "version.h"\nint main(void) { printf("%%d\\n", PRODUCT_BUILD); return 0; }\n' >"$dir/main.c"
  printf 'int main(void) { return 0; }\n' >"$dir/other.c"
}

# After a build: the program, both stamped files and the build-number file carry one number,
# the one expected.
agree() {
  local app=$1 header=$2 info=$3 numbers=$4 expected=$5
  local shown header_n info_n file_n
  shown=$("$app")
  header_n=$(sed -n 's/^#define PRODUCT_BUILD //p' "$header")
  info_n=$(sed -n 's/^Build: //p' "$info")
  file_n=$(number_in "$numbers")
  echo "  program $shown, header $header_n, info $info_n, build-number file $file_n"
  [[ $shown == "$expected" && $header_n == "$expected" && $info_n == "$expected" &&
     $file_n == "$expected" ]] || fail "expected $expected everywhere"
}

# Builds three times with the next number, then twice with a fixed one: the second of those
# rebuilds nothing. build <number> builds once; other names the program that must stay.
builds() {
  local dir=$1 app=$2 header=$3 info=$4 numbers=$5 other=$6
  local other_before app_before header_before
  build ""
  other_before=$(stamp_of "$other")
  agree "$app" "$header" "$info" "$numbers" 1
  for n in 2 3; do
    build ""
    agree "$app" "$header" "$info" "$numbers" "$n"
  done
  build 500
  agree "$app" "$header" "$info" "$numbers" 500
  app_before=$(stamp_of "$app") header_before=$(stamp_of "$header" "$info")
  build 500
  agree "$app" "$header" "$info" "$numbers" 500
  [[ $(stamp_of "$app") == "$app_before" ]] || fail "a fixed number rebuilt the program"
  [[ $(stamp_of "$header" "$info") == "$header_before" ]] || fail "a fixed number rewrote a stamped file"
  build ""
  agree "$app" "$header" "$info" "$numbers" 501
  [[ $(stamp_of "$other") == "$other_before" ]] || fail "the target that does not use the number was rebuilt"
}

case_make() {
  need make cc
  local dir=$scratch/make
  project "$dir"
  cp "$SOURCE_DIR/examples/recipes/make/Makefile" "$dir/"
  printf 'app: main.c version.h\n\tcc -o $@ main.c\nother: other.c\n\tcc -o $@ other.c\n' >>"$dir/Makefile"
  build() { make -s -C "$dir" TAGSMITH="$TAGSMITH" NUMBER="$1" app other >/dev/null; }
  builds "$dir" "$dir/app" "$dir/version.h" "$dir/build-info.txt" "$dir/build-number.txt" "$dir/other"
}

case_ninja() {
  need ninja cc
  local dir=$scratch/ninja
  project "$dir"
  cp "$SOURCE_DIR/examples/recipes/ninja/stamp.ninja" "$dir/"
  build() {
    printf 'tagsmith = %s\nnumber = %s\nstamp_on = tagsmith_always\ninclude stamp.ninja\nrule cc\n  command = cc -o $out $in\n' \
      "$TAGSMITH" "$1" >"$dir/build.ninja"
    printf 'build app: cc main.c | version.h\nbuild other: cc other.c\ndefault app other\n' >>"$dir/build.ninja"
    ninja -C "$dir" >/dev/null
  }
  builds "$dir" "$dir/app" "$dir/version.h" "$dir/build-info.txt" "$dir/build-number.txt" "$dir/other"
}

# A CMake project that uses tagsmith_stamp(): Tagsmith found as a package, or built with the
# project by add_subdirectory or FetchContent.
consumer() {
  local dir=$1 how=$2
  project "$dir"
  cat >"$dir/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.25)
project(Consumer C)
set(how $how)
if(how STREQUAL "package")
  find_package(Tagsmith 1 REQUIRED)
elseif(how STREQUAL "add_subdirectory")
  add_subdirectory("$SOURCE_DIR" tagsmith)
else()
  include(FetchContent)
  FetchContent_Declare(tagsmith SOURCE_DIR "$SOURCE_DIR")
  FetchContent_MakeAvailable(tagsmith)
endif()
add_executable(app main.c)
add_executable(other other.c)
set(APP_NUMBER "" CACHE STRING "")
set(APP_NUMBER_ENV "" CACHE STRING "")
tagsmith_stamp(TARGET app RULES rules.txt NUMBER "\${APP_NUMBER}" NUMBER_FROM_ENV "\${APP_NUMBER_ENV}"
               INPUT version.h.in build-info.txt.in OUTPUT version.h info/build-info.txt)
target_include_directories(app PRIVATE \${CMAKE_CURRENT_BINARY_DIR})
EOF
}

# The CMake package as the tarball installs it, with both generators, and a number read from
# the environment when the stamp runs.
case_cmake_package() {
  need cmake ninja make cc
  local prefix=$scratch/prefix
  cmake --install "$BUILD_DIR" --prefix "$prefix" >/dev/null
  for generator in Ninja "Unix Makefiles"; do
    echo "$generator:"
    local dir=$scratch/pkg-${generator// /-} bin=$scratch/pkg-${generator// /-}/build
    consumer "$dir" package
    build() {
      cmake -S "$dir" -B "$bin" -G "$generator" -DCMAKE_PREFIX_PATH="$prefix" -DAPP_NUMBER="$1" >/dev/null
      cmake --build "$bin" >/dev/null
    }
    builds "$dir" "$bin/app" "$bin/version.h" "$bin/info/build-info.txt" "$dir/build-number.txt" "$bin/other"
  done
  echo "the number from the environment:"
  local dir=$scratch/env bin=$scratch/env/build
  consumer "$dir" package
  cmake -S "$dir" -B "$bin" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" -DAPP_NUMBER_ENV=CI_PIPELINE_IID >/dev/null
  CI_PIPELINE_IID=4711 cmake --build "$bin" >/dev/null
  agree "$bin/app" "$bin/version.h" "$bin/info/build-info.txt" "$dir/build-number.txt" 4711
  for value in "" "abc"; do
    if CI_PIPELINE_IID=$value cmake --build "$bin" >"$scratch/env.log" 2>&1; then
      fail "a build with CI_PIPELINE_IID='$value' stamped"
    fi
    grep -o "tagsmith_stamp: the environment variable CI_PIPELINE_IID .*" "$scratch/env.log" | head -n1
  done
  agree "$bin/app" "$bin/version.h" "$bin/info/build-info.txt" "$dir/build-number.txt" 4711
  if command -v i686-w64-mingw32-gcc >/dev/null; then
    echo "a 32-bit Windows cross build finds the package too:"
    dir=$scratch/cross bin=$scratch/cross/build
    consumer "$dir" package
    cmake -S "$dir" -B "$bin" -G Ninja --toolchain "$SOURCE_DIR/cmake/toolchains/mingw-i686.cmake" \
      -DTagsmith_DIR="$prefix/lib/cmake/Tagsmith" -DCMAKE_C_COMPILER=i686-w64-mingw32-gcc >/dev/null
    cmake --build "$bin" >/dev/null
    [[ $(sed -n 's/^Build: //p' "$bin/info/build-info.txt") == 1 ]] || fail "the cross build did not stamp"
    file -b "$bin/app.exe" | cut -d, -f1
  fi
}

# Tagsmith built with the project: the tool and tagsmith_stamp(), and nothing of its own tests.
case_cmake_subproject() {
  need cmake ninja make cc
  for how in add_subdirectory:Ninja "FetchContent:Unix Makefiles"; do
    local generator=${how#*:}
    how=${how%%:*}
    echo "$how, $generator:"
    local dir=$scratch/$how bin=$scratch/$how/build
    consumer "$dir" "$how"
    build() {
      cmake -S "$dir" -B "$bin" -G "$generator" -DAPP_NUMBER="$1" >"$scratch/configure.log"
      cmake --build "$bin" -j 2 >/dev/null
    }
    builds "$dir" "$bin/app" "$bin/version.h" "$bin/info/build-info.txt" "$dir/build-number.txt" "$bin/other"
    if find "$bin" -name 'tagsmith_tests*' -type f | grep -c . >/dev/null; then
      fail "the subproject built its tests"
    fi
    ctest --test-dir "$bin" -N | grep -x "Total Tests: 0" || fail "the subproject registered tests"
    if cmake --build "$bin" --target help | grep -cw "example" >/dev/null; then
      fail "the subproject defined its example target"
    fi
  done
}

case_msbuild() {
  need xbuild
  local dir=$scratch/msbuild
  cp -r "$SOURCE_DIR/examples/msbuild" "$dir"
  xb() {
    (cd "$dir" && xbuild /nologo /v:normal "/p:TagsmithTargets=$SOURCE_DIR/msbuild/Tagsmith.targets" \
      "/p:TagsmithExe=$TAGSMITH" "$@" app.proj) >"$dir/xbuild.log" 2>&1
  }
  # The project's "compile" copies the stamped files to bin/: its output is the program here.
  check() {
    local shown
    shown=$(number_in <(sed -n 's/^#define PRODUCT_BUILD //p' "$dir/bin/version.h"))
    echo "  bin/version.h $shown, bin/build-info.txt $(sed -n 's/^Build: //p' "$dir/bin/build-info.txt"), build-number file $(number_in "$dir/build-number.txt")"
    [[ $shown == "$1" ]] && grep -qx "Build: $1" "$dir/bin/build-info.txt" && grep -qx "#define PRODUCT_BUILD $1" "$dir/version.h" &&
      [[ $(number_in "$dir/build-number.txt") == "$1" ]] || fail "expected $1 everywhere"
  }
  for n in 1 2; do xb || fail "xbuild: $(tail -n 20 "$dir/xbuild.log")"; check "$n"; done
  xb /p:TagsmithNumber=7 && check 7
  local before
  before=$(stamp_of "$dir/version.h" "$dir/build-info.txt" "$dir/bin/version.h")
  xb /p:TagsmithNumber=7 && check 7
  [[ $(stamp_of "$dir/version.h" "$dir/build-info.txt" "$dir/bin/version.h") == "$before" ]] ||
    fail "a fixed number rebuilt something"
  grep -o 'Skipping target "CoreCompile" because its outputs are up-to-date' "$dir/xbuild.log"
  if xb /p:TagsmithNumber=abc; then fail "TagsmithNumber=abc stamped"; fi
  grep -o "error : Tagsmith: TagsmithNumber 'abc' .*" "$dir/xbuild.log" | head -n1
  check 7
  # A failing run is one error, on the item's file, with the tool's message.
  sed -i 's/^build-number.txt$/missing.txt/' "$dir/rules.txt"
  if xb; then fail "a failing stamp did not fail the build"; fi
  grep -m1 -o "version.h.in: error : tagsmith: cannot open build-number file 'missing.txt': No such file or directory" "$dir/xbuild.log" ||
    fail "no error on the item's file: $(grep error "$dir/xbuild.log")"
  grep -x "[[:space:]]*1 Error(s)" "$dir/xbuild.log" || fail "not one error: $(grep error "$dir/xbuild.log")"
  # A TagsmithExe that names no file says so.
  if xb /p:TagsmithExe=/nonexistent/tagsmith; then fail "a missing tool did not fail the build"; fi
  grep -m1 -o "error : Tagsmith: the tool '/nonexistent/tagsmith' does not exist.*" "$dir/xbuild.log" ||
    fail "no word of the missing tool: $(grep error "$dir/xbuild.log")"
  sed -i 's/^missing.txt$/build-number.txt/' "$dir/rules.txt"
  # A misspelt PATTERN stamps nothing into build-info.txt: a warning on the item says so.
  sed -i 's/^Build:/Biuld:/' "$dir/rules.txt"
  xb || fail "$(tail -n 20 "$dir/xbuild.log")"
  grep -m1 -o "build-info.txt.in: *warning : Tagsmith: build-info.txt is a copy of build-info.txt.in.*" "$dir/xbuild.log" ||
    fail "no warning of the copy: $(grep warning "$dir/xbuild.log")"
  if grep -c "version.h is a copy" "$dir/xbuild.log" >/dev/null; then fail "a warning on a stamped file"; fi
  sed -i 's/^Biuld:/Build:/' "$dir/rules.txt"
  # Outputs in directories that do not exist yet are made there, and Clean knows them.
  local small=$scratch/msbuild-dirs
  mkdir "$small" && cp "$SOURCE_DIR"/examples/msbuild/{rules.txt,version.h.in,build-number.txt} "$small/"
  cat >"$small/dirs.proj" <<EOF
<Project xmlns="http://schemas.microsoft.com/developer/msbuild/2003" DefaultTargets="Build">
  <ItemGroup>
    <TagsmithStamp Include="version.h.in"><Rules>rules.txt</Rules><Output>gen/sub/version.h</Output></TagsmithStamp>
  </ItemGroup>
  <Target Name="Build" DependsOnTargets="TagsmithStamp">
    <Message Importance="high" Text="FileWrites: @(FileWrites)" />
  </Target>
  <Import Project="$SOURCE_DIR/msbuild/Tagsmith.targets" />
</Project>
EOF
  (cd "$small" && xbuild /nologo "/p:TagsmithExe=$TAGSMITH" dirs.proj) >"$small/xbuild.log" 2>&1 || fail "$(tail -n 20 "$small/xbuild.log")"
  grep -qx "#define PRODUCT_BUILD 1" "$small/gen/sub/version.h" || fail "gen/sub/version.h not stamped"
  grep -o "FileWrites: .*gen/sub/version.h.*" "$small/xbuild.log" || fail "the output is not in FileWrites"
}

# The items users write: a second item whose rules file is UTF-16 or UTF-8 with a mark, one
# template stamped into two outputs, a .rc whose FILEVERSION cannot hold the number, and a
# failing run: each file gets the project's one number, or the build fails with the tool's words.
case_msbuild_items() {
  need xbuild iconv
  local dir=$scratch/items
  mkdir -p "$dir"
  cp "$SOURCE_DIR"/examples/msbuild/{version.h.in,build-info.txt.in} "$dir/"
  cp "$SOURCE_DIR"/examples/recipes/rc/app.rc.in "$dir/"
  printf '0\n' >"$dir/build-number.txt"
  cp "$SOURCE_DIR/examples/msbuild/rules.txt" "$dir/rules.txt"
  # Notepad's "Unicode" (UTF-16LE with a mark, CR LF) and Visual Studio's "UTF-8 with signature".
  { printf '\xff\xfe'; sed 's/$/\r/' "$SOURCE_DIR/examples/recipes/rc/rules.txt" | iconv -f UTF-8 -t UTF-16LE; } >"$dir/rc-utf16.rules"
  { printf '\xef\xbb\xbf'; cat "$SOURCE_DIR/examples/msbuild/rules.txt"; } >"$dir/utf8-mark.rules"
  cat >"$dir/items.proj" <<EOF
<Project xmlns="http://schemas.microsoft.com/developer/msbuild/2003" DefaultTargets="Build">
  <ItemGroup>
    <TagsmithStamp Include="version.h.in"><Rules>rules.txt</Rules><Output>version.h</Output></TagsmithStamp>
    <TagsmithStamp Include="app.rc.in"><Rules>rc-utf16.rules</Rules><Output>app.rc</Output></TagsmithStamp>
    <TagsmithStamp Include="build-info.txt.in"><Rules>utf8-mark.rules</Rules><Output>build-info.txt</Output></TagsmithStamp>
    <TagsmithStamp Include="version.h.in"><Rules>rules.txt</Rules><Output>Debug/version.h</Output></TagsmithStamp>
    <TagsmithStamp Include="version.h.in"><Rules>rules.txt</Rules><Output>Release/version.h</Output></TagsmithStamp>
  </ItemGroup>
  <Target Name="Build" DependsOnTargets="TagsmithStamp" />
  <Import Project="$SOURCE_DIR/msbuild/Tagsmith.targets" />
</Project>
EOF
  xi() { (cd "$dir" && xbuild /nologo /v:normal "/p:TagsmithExe=$TAGSMITH" "$@" items.proj) >"$dir/xbuild.log" 2>&1; }
  for n in 1 2 60000; do
    if [[ $n == 60000 ]]; then xi /p:TagsmithNumber=$n || fail "$(tail -n 20 "$dir/xbuild.log")"; else xi || fail "$(tail -n 20 "$dir/xbuild.log")"; fi
    grep -qx "#define PRODUCT_BUILD $n" "$dir/version.h" || fail "version.h: not $n"
    grep -qx "#define PRODUCT_BUILD $n" "$dir/Debug/version.h" || fail "Debug/version.h: not $n"
    grep -qx "#define PRODUCT_BUILD $n" "$dir/Release/version.h" || fail "Release/version.h: not $n"
    grep -qx "Build: $n" "$dir/build-info.txt" || fail "build-info.txt (UTF-8 rules with a mark): not $n"
    grep -q "^#define APP_BUILD $n" "$dir/app.rc" || fail "app.rc (UTF-16 rules): not $n"
    [[ $(number_in "$dir/build-number.txt") == "$n" ]] || fail "the build-number file holds $(number_in "$dir/build-number.txt")"
    echo "  $n in version.h, Debug/version.h, Release/version.h, build-info.txt and app.rc"
  done
  # A failing run: the tool's own message, once, on the item.
  mv "$dir/build-number.txt" "$dir/build-number.keep"
  if xi; then fail "a missing build-number file stamped"; fi
  grep -m1 -o "version.h.in: error : tagsmith: cannot open build-number file 'build-number.txt': No such file or directory.*" "$dir/xbuild.log" ||
    fail "not the tool's message on the item: $(grep error "$dir/xbuild.log")"
  mv "$dir/build-number.keep" "$dir/build-number.txt"
  # The .rc recipe's FILEVERSION takes any number; one that puts the number in one field does not.
  grep -o "FILEVERSION.*" "$dir/app.rc"
  xi /p:TagsmithNumber=123456 || fail "the split fields refused 123456: $(grep error "$dir/xbuild.log")"
  grep -qx "#define APP_BUILD 123456" "$dir/app.rc" || fail "app.rc: not 123456"
  { printf '\xff\xfe'; printf 'build-number.txt\r\n FILEVERSION ->: FILEVERSION 2,1,0,{BuildNr}\r\n' | iconv -f UTF-8 -t UTF-16LE; } >"$dir/rc-utf16.rules"
  xi /p:TagsmithNumber=65535 || fail "65535 does fit: $(grep error "$dir/xbuild.log")"
  if xi /p:TagsmithNumber=123456; then fail "123456 was put in a 16-bit field"; fi
  grep -m1 -o "app.rc.in: error : Tagsmith: app.rc has a FILEVERSION or PRODUCTVERSION field beyond 65535.*" "$dir/xbuild.log" ||
    fail "no word of the field: $(grep error "$dir/xbuild.log")"
  # A rules file of the group that names another build-number file: the tool's words on the item.
  printf 'other-number.txt\nBuild:->:Build: {BuildNr}\n' >"$dir/utf8-mark.rules"
  if xi; then fail "a second build-number file stamped"; fi
  grep -m1 -o "version.h.in: error : tagsmith: cannot read rules file '$dir/utf8-mark.rules': it names the build-number file 'other-number.txt'.*" "$dir/xbuild.log" ||
    fail "not the tool's message on the item: $(grep error "$dir/xbuild.log")"
  # The number was taken when the check failed: the run itself had succeeded.
  [[ $(number_in "$dir/build-number.txt") == 123456 ]] || fail "a failed run took a number"
}

# Two projects that share one rules file and one build-number file, built at the same time, many
# times: each project's files carry one number, no number is used twice, and the build-number file
# ends at the count of builds. A tool that waits a little after each run widens the windows where
# one project's runs fall between the other's. The rules file sits above the projects: its
# build-number path is taken from its own directory.
case_msbuild_parallel() {
  need xbuild
  local dir=$scratch/solution rounds=${ROUNDS:-30}
  mkdir -p "$dir"
  cp "$SOURCE_DIR"/examples/msbuild/{rules.txt,version.h.in,build-info.txt.in} "$dir/"
  printf '0\n' >"$dir/build-number.txt"
  printf '#!/bin/sh\n"%s" "$@"\nstatus=$?\nsleep 0.0$(($$ %% 9))\nexit $status\n' "$TAGSMITH" >"$dir/slow-tagsmith"
  chmod +x "$dir/slow-tagsmith"
  for p in a b; do
    mkdir "$dir/$p"
    cat >"$dir/$p/$p.proj" <<EOF
<Project xmlns="http://schemas.microsoft.com/developer/msbuild/2003" DefaultTargets="Build">
  <ItemGroup>
    <TagsmithStamp Include="../version.h.in"><Rules>../rules.txt</Rules><Output>version.h</Output></TagsmithStamp>
    <TagsmithStamp Include="../build-info.txt.in"><Rules>../rules.txt</Rules><Output>build-info.txt</Output></TagsmithStamp>
  </ItemGroup>
  <Target Name="Build" DependsOnTargets="TagsmithStamp" />
  <Import Project="$SOURCE_DIR/msbuild/Tagsmith.targets" />
</Project>
EOF
  done
  local round seen=() a b
  for ((round = 1; round <= rounds; round++)); do
    for p in a b; do
      (cd "$dir/$p" && xbuild /nologo "/p:TagsmithExe=$dir/slow-tagsmith" "$p.proj") >"$dir/$p.log" 2>&1 &
    done
    wait %1 || fail "a: $(tail -n 20 "$dir/a.log")"
    wait %2 || fail "b: $(tail -n 20 "$dir/b.log")"
    for p in a b; do
      local header info
      header=$(sed -n 's/^#define PRODUCT_BUILD //p' "$dir/$p/version.h")
      info=$(sed -n 's/^Build: //p' "$dir/$p/build-info.txt")
      [[ -n $header && $header == "$info" ]] || fail "round $round: project $p stamped $header and $info"
      seen+=("$header")
    done
    [[ $(number_in "$dir/build-number.txt") == $((2 * round)) ]] ||
      fail "round $round: the build-number file holds $(number_in "$dir/build-number.txt")"
  done
  a=$(printf '%s\n' "${seen[@]}" | sort -n | tr '\n' ' ')
  b=$(seq 1 $((2 * rounds)) | tr '\n' ' ')
  echo "  $rounds rounds of two concurrent builds; numbers used: $a"
  [[ $a == "$b" ]] || fail "numbers used $a, not each of 1 to $((2 * rounds)) once"
}

# Projects of the Make and Ninja recipes in folders of their own that share one build-number file,
# built at the same time, many rounds: each project's two files carry one number, and each number
# is used once. A tool that waits a little after each run widens the windows between runs.
case_parallel() {
  need make ninja
  local dir=$scratch/shared rounds=${ROUNDS:-20} p projects="m1 m2 n1 n2"
  mkdir -p "$dir"
  printf '0\n' >"$dir/build-number.txt"
  printf '#!/bin/sh\n"%s" "$@"\nstatus=$?\nsleep 0.0$(($$ %% 9))\nexit $status\n' "$TAGSMITH" >"$dir/slow-tagsmith"
  chmod +x "$dir/slow-tagsmith"
  for p in $projects; do
    local kind=make
    [[ $p == n* ]] && kind=ninja
    mkdir "$dir/$p"
    cp "$SOURCE_DIR"/examples/recipes/$kind/{version.h.in,build-info.txt.in} "$dir/$p/"
    sed 's|^build-number.txt$|../build-number.txt|' "$SOURCE_DIR/examples/recipes/$kind/rules.txt" >"$dir/$p/rules.txt"
    if [[ $kind == make ]]; then
      cp "$SOURCE_DIR/examples/recipes/make/Makefile" "$dir/$p/"
    else
      cp "$SOURCE_DIR/examples/recipes/ninja/stamp.ninja" "$dir/$p/"
      printf 'tagsmith = %s\nnumber =\nstamp_on = tagsmith_always\ninclude stamp.ninja\n' "$dir/slow-tagsmith" >"$dir/$p/build.ninja"
    fi
  done
  local round seen=() used expected
  for ((round = 1; round <= rounds; round++)); do
    for p in $projects; do
      if [[ $p == m* ]]; then
        make -s -C "$dir/$p" TAGSMITH="$dir/slow-tagsmith" >"$dir/$p.log" 2>&1 &
      else
        ninja -C "$dir/$p" >"$dir/$p.log" 2>&1 &
      fi
    done
    local job
    for job in $(jobs -p); do wait "$job" || fail "round $round: a build failed: $(cat "$dir"/*.log)"; done
    for p in $projects; do
      local header info
      header=$(sed -n 's/^#define PRODUCT_BUILD //p' "$dir/$p/version.h")
      info=$(sed -n 's/^Build: //p' "$dir/$p/build-info.txt")
      [[ -n $header && $header == "$info" ]] || fail "round $round: project $p stamped $header and $info"
      seen+=("$header")
    done
  done
  used=$(printf '%s\n' "${seen[@]}" | sort -n | tr '\n' ' ')
  expected=$(seq 1 $((4 * rounds)) | tr '\n' ' ')
  echo "  $rounds rounds of four concurrent builds (two Make, two Ninja); numbers used: $used"
  [[ $used == "$expected" ]] || fail "numbers used $used, not each of 1 to $((4 * rounds)) once"
}

# The option to advance the number only when the build changes something: with Ninja, Make,
# CMake and xbuild, a second build that changed nothing leaves the number, the stamped files and
# the program alone (Ninja: "no work to do"); a changed source advances the number once.
case_no_op() {
  need make ninja cc cmake xbuild
  local dir n
  # Ninja: the stamp depends on a phony of the sources.
  dir=$scratch/noop-ninja
  project "$dir"
  cp "$SOURCE_DIR/examples/recipes/ninja/stamp.ninja" "$dir/"
  printf 'tagsmith = %s\nnumber =\nstamp_on = sources\ninclude stamp.ninja\nbuild sources: phony main.c\nrule cc\n  command = cc -o $out $in\nbuild app: cc main.c | version.h\n' \
    "$TAGSMITH" >"$dir/build.ninja"
  noop_rounds "$dir" "$dir/app" "$dir/build-number.txt" ninja -C "$dir"
  # Make: STAMP_DEPENDS names the sources.
  dir=$scratch/noop-make
  project "$dir"
  cp "$SOURCE_DIR/examples/recipes/make/Makefile" "$dir/"
  printf 'app: main.c version.h\n\tcc -o $@ main.c\n' >>"$dir/Makefile"
  noop_rounds "$dir" "$dir/app" "$dir/build-number.txt" make -C "$dir" TAGSMITH="$TAGSMITH" STAMP_DEPENDS=main.c app
  # CMake, Ninja generator: tagsmith_stamp(... DEPENDS main.c).
  dir=$scratch/noop-cmake
  consumer "$dir" add_subdirectory
  sed -i 's|OUTPUT version.h info/build-info.txt)|OUTPUT version.h info/build-info.txt DEPENDS main.c)|' "$dir/CMakeLists.txt"
  cmake -S "$dir" -B "$dir/build" -G Ninja >/dev/null
  noop_rounds "$dir" "$dir/build/app" "$dir/build-number.txt" cmake --build "$dir/build" --target app
  # xbuild: TagsmithDependsOn items.
  dir=$scratch/noop-msbuild
  cp -r "$SOURCE_DIR/examples/msbuild" "$dir"
  printf '0\n' >"$dir/build-number.txt"
  touch "$dir/main.c"
  sed -i 's|    <Compiled Include=|    <TagsmithDependsOn Include="main.c" />\n    <Compiled Include=|' "$dir/app.proj"
  noop_rounds "$dir" "$dir/bin/version.h" "$dir/build-number.txt" \
    xbuild /nologo "/p:TagsmithTargets=$SOURCE_DIR/msbuild/Tagsmith.targets" "/p:TagsmithExe=$TAGSMITH" "$dir/app.proj"
}

# noop_rounds <dir> <built file> <build-number file> <build command...>: builds, builds again (the
# number, the stamped header and the built file stay as they were), then changes main.c and
# builds (the number advances by one, the built file is made again).
noop_rounds() {
  local dir=$1 built=$2 numbers=$3 log
  shift 3
  log=$dir/noop.log
  "$@" >"$log" 2>&1 || fail "$(tail -n 20 "$log")"
  [[ $(number_in "$numbers") == 1 ]] || fail "the first build stamped $(number_in "$numbers")"
  local before
  before=$(stamp_of "$built" "$numbers" "$(find "$dir" -name version.h | head -n1)")
  sleep 1.1  # a second build must not hide behind a coarse time stamp
  "$@" >"$log" 2>&1 || fail "$(tail -n 20 "$log")"
  [[ $(number_in "$numbers") == 1 ]] || fail "a build that changed nothing took number $(number_in "$numbers")"
  [[ $(stamp_of "$built" "$numbers" "$(find "$dir" -name version.h | head -n1)") == "$before" ]] ||
    fail "a build that changed nothing rewrote something"
  if [[ $1 == ninja || $1 == cmake ]]; then
    grep -x "ninja: no work to do." "$log" || fail "ninja did work: $(cat "$log")"
  fi
  printf '\n' >>"$dir/main.c"
  "$@" >"$log" 2>&1 || fail "$(tail -n 20 "$log")"
  [[ $(number_in "$numbers") == 2 ]] || fail "a changed source gave number $(number_in "$numbers"), not 2"
  [[ $(stamp_of "$built") != "${before%%$'\n'*}" ]] || fail "a changed source rebuilt nothing"
  echo "  $1: 1, the same 1 with nothing rebuilt, then 2 after main.c changed"
}

# A stamp that stamped nothing (a misspelt PATTERN): each wrapper warns, naming the file; the
# tool itself stays silent.
case_warnings() {
  need make ninja cmake cc
  local dir=$scratch/warn
  project "$dir"
  sed -i 's/^Build:/Biuld:/' "$dir/rules.txt"
  cp "$SOURCE_DIR/examples/recipes/make/Makefile" "$SOURCE_DIR/examples/recipes/ninja/stamp.ninja" "$dir/"
  printf 'tagsmith = %s\nnumber =\nstamp_on = tagsmith_always\ninclude stamp.ninja\n' "$TAGSMITH" >"$dir/build.ninja"
  local said
  said=$(cd "$dir" && "$TAGSMITH" rules.txt build-info.txt.in build-info.txt 2>&1)
  [[ -z $said ]] || fail "the tool said: $said"
  said=$(make -s -C "$dir" TAGSMITH="$TAGSMITH" 2>&1 >/dev/null)
  echo "make: $said"
  [[ $said == "warning: build-info.txt is a copy of build-info.txt.in: no rule of rules.txt matched" ]] || fail "make"
  said=$(ninja -C "$dir" 2>&1 | grep warning)
  echo "ninja: $said"
  [[ $said == "warning: build-info.txt is a copy of build-info.txt.in: no rule of rules.txt matched" ]] || fail "ninja"
  dir=$scratch/warn-cmake
  consumer "$dir" add_subdirectory
  sed -i 's/^Build:/Biuld:/' "$dir/rules.txt"
  cmake -S "$dir" -B "$dir/build" -G Ninja >/dev/null
  cmake --build "$dir/build" >"$dir/log" 2>&1 || fail "$(cat "$dir/log")"
  grep -A6 "CMake Warning" "$dir/log" | tr -s ' \n' ' ' | grep -o "tagsmith_stamp: .*/info/build-info.txt is a copy of .*/build-info.txt.in: no rule of .*rules.txt matched a line of it" ||
    fail "cmake: $(cat "$dir/log")"
  if grep -c "version.h is a copy" "$dir/log" >/dev/null; then fail "cmake warned on a stamped file"; fi
  # A .rc whose FILEVERSION field would get the whole number: 65535 fits, 123456 fails the build.
  # The .rc recipe's split fields take 123456.
  dir=$scratch/rc-cmake
  consumer "$dir" add_subdirectory
  cp "$SOURCE_DIR/examples/recipes/rc/app.rc.in" "$dir/"
  printf 'build-number.txt\n FILEVERSION ->: FILEVERSION 2,1,0,{BuildNr}\n' >"$dir/one-field.rules"
  cat >>"$dir/CMakeLists.txt" <<'EOF'
add_custom_target(res ALL)
tagsmith_stamp(TARGET res RULES one-field.rules NUMBER "${APP_NUMBER}" INPUT app.rc.in OUTPUT app.rc)
add_custom_target(res-split ALL)
tagsmith_stamp(TARGET res-split RULES rc.rules NUMBER "${APP_NUMBER}" INPUT app.rc.in OUTPUT split.rc)
EOF
  cp "$SOURCE_DIR/examples/recipes/rc/rules.txt" "$dir/rc.rules"
  cmake -S "$dir" -B "$dir/build" -G Ninja -DAPP_NUMBER=65535 >/dev/null
  cmake --build "$dir/build" --target res res-split >"$dir/log" 2>&1 || fail "65535 does fit: $(cat "$dir/log")"
  cmake -S "$dir" -B "$dir/build" -DAPP_NUMBER=123456 >/dev/null
  if cmake --build "$dir/build" --target res >"$dir/log" 2>&1; then fail "123456 was put in a 16-bit field"; fi
  tr -s ' \n' ' ' <"$dir/log" | grep -o "tagsmith_stamp: .*/app.rc: ' FILEVERSION 2,1,0,123456' has a field of 123456, beyond 65535.*recipe)" ||
    fail "no word of the field: $(cat "$dir/log")"
  cmake --build "$dir/build" --target res-split >"$dir/log" 2>&1 || fail "the split fields failed: $(cat "$dir/log")"
  grep -x "#define APP_BUILD 123456" "$dir/build/split.rc" || fail "split.rc not stamped"
}

# Each CI snippet's command, with its variable set, then a build of the program: it carries the
# pipeline's number; the same pipeline once more leaves the header untouched.
case_ci() {
  need cc
  local bin
  bin=$(dirname "$TAGSMITH")
  for entry in github-actions.yml:GITHUB_RUN_NUMBER gitlab-ci.yml:CI_PIPELINE_IID \
    Jenkinsfile:BUILD_NUMBER azure-pipelines.yml:BUILD_BUILDID; do
    local file=${entry%%:*} variable=${entry#*:} dir=$scratch/ci-${entry%%:*} command
    command=$(grep -o "tagsmith rules.txt.*" "$SOURCE_DIR/examples/ci/$file" | head -n1 | sed "s/'\$//")
    echo "$file: $command"
    cp -r "$SOURCE_DIR/examples/ci" "$dir"
    printf '#include <stdio.h>\n#include "version.h"\nint main(void) { printf("%%d\\n", PRODUCT_BUILD); return 0; }\n' >"$dir/main.c"
    (cd "$dir" && PATH="$bin:$PATH" && export "$variable=1234" && eval "$command") || fail "$command"
    cc -o "$dir/app" "$dir/main.c" -I "$dir"
    [[ $("$dir/app") == 1234 && $(number_in "$dir/build-number.txt") == 1234 ]] || fail "not 1234"
    local before
    before=$(stamp_of "$dir/version.h")
    (cd "$dir" && PATH="$bin:$PATH" && export "$variable=1234" && eval "$command") || fail "$command"
    [[ $(stamp_of "$dir/version.h") == "$before" ]] || fail "the same number rewrote the header"
    if (cd "$dir" && PATH="$bin:$PATH" && unset "$variable" && eval "$command") 2>/dev/null; then
      fail "$file stamped without $variable"
    fi
  done
}

# The CI snippets' cmd forms, for Windows agents, under Wine's cmd with the Windows build (which
# TAGSMITH names here): the variable's number is stamped; unset, the step fails, saying so, and
# stamps nothing. (Their PowerShell forms need a PowerShell, which Wine has not.)
case_ci_windows() {
  need wine
  for entry in github-actions.yml:GITHUB_RUN_NUMBER Jenkinsfile:BUILD_NUMBER \
    azure-pipelines.yml:BUILD_BUILDID; do
    local file=${entry%%:*} variable=${entry#*:} dir=$scratch/ci-${entry%%:*} command
    command=$(grep -o "if not defined .*" "$SOURCE_DIR/examples/ci/$file" | head -n1 | sed "s/'\$//")
    echo "$file: $command"
    cp -r "$SOURCE_DIR/examples/ci" "$dir"
    cp "$TAGSMITH" "$dir/"  # cmd looks in the current directory first
    (cd "$dir" && env "$variable=1234" wine cmd /c "$command") || fail "$command"
    grep -c "#define PRODUCT_BUILD 1234" "$dir/version.h" >/dev/null || fail "1234 not stamped"
    [[ $(number_in "$dir/build-number.txt") == 1234 ]] || fail "1234 not saved"
    rm "$dir/version.h" && printf '0\n' >"$dir/build-number.txt"
    if (cd "$dir" && env -u "$variable" wine cmd /c "$command") 2>"$dir/err.txt"; then
      fail "$file stamped without $variable"
    fi
    grep -o "$variable is not set" "$dir/err.txt" || fail "no word of $variable"
    [[ ! -e $dir/version.h && $(number_in "$dir/build-number.txt") == 0 ]] || fail "stamped anyway"
  done
}

# An output another user owns, under Wine with the Windows build: Wine reports a file of another
# Unix user as another owner's (a test inside Wine cannot give a file another owner that stays),
# so the run writes it in place: the same file, still that user's. Needs root, to give it away.
case_windows_owner() {
  need wine
  [[ $(id -u) == 0 ]] && id nobody >/dev/null 2>&1 || { echo "skipped: not root, or no nobody"; exit 77; }
  local dir=$scratch/owner before after
  mkdir -p "$dir" && cd "$dir"
  printf 'version.txt\nBuild:->:Build: {BuildNr}\n' >rules.txt
  printf '41\n' >version.txt
  printf 'first\nBuild: 0\n' >in.txt
  printf 'old\n' >out.txt
  chmod 0666 out.txt && chown nobody out.txt
  before=$(stat -c '%i %U' out.txt)
  wine "$TAGSMITH" rules.txt in.txt out.txt || fail "the run failed"
  after=$(stat -c '%i %U' out.txt)
  echo "out.txt (inode, owner): before $before, after $after"
  [[ $(tr -d '\r' <out.txt) == $'first\nBuild: 42' ]] || fail "not stamped: $(cat out.txt)"
  [[ $after == "$before" ]] || fail "replaced by a file of this user's"
}

# The NuGet package (NUPKG names it), installed by NuGet as a packages.config project gets it, and
# examples/msbuild built against its build/native/Tagsmith.targets: the targets find the package's
# executable, which stamps (run by Wine here).
case_nuget() {
  need nuget xbuild wine
  [[ -f ${NUPKG:-} ]] || { echo "skipped: NUPKG names no package (cmake/NuGetPackage.cmake makes it)"; exit 77; }
  mkdir "$scratch/feed" && cp "$NUPKG" "$scratch/feed/"
  nuget install Tagsmith -Source "$scratch/feed" -OutputDirectory "$scratch/packages" -NonInteractive | tail -n1
  local root
  root=$(ls -d "$scratch"/packages/Tagsmith.*)
  for f in build/Tagsmith.targets build/native/Tagsmith.targets tools/x64/tagsmith.exe \
    tools/x86/tagsmith.exe tools/README.md tools/LICENSE $(cd "$SOURCE_DIR/msbuild" && printf 'tools/%s ' *); do
    [[ -f $root/$f ]] || fail "the package lacks $f"
  done
  cat >"$scratch/show.proj" <<EOF
<Project xmlns="http://schemas.microsoft.com/developer/msbuild/2003" DefaultTargets="Show">
  <Import Project="$root/build/native/Tagsmith.targets" />
  <Target Name="Show"><Message Importance="high" Text="TagsmithExe=\$(TagsmithExe)" /></Target>
</Project>
EOF
  local exe
  exe=$(xbuild /nologo "$scratch/show.proj" | sed -n 's/^[[:space:]]*TagsmithExe=//p')
  echo "the targets take $exe"
  [[ $exe == "$root/build/native/../../tools/x64/tagsmith.exe" && -f $exe ]] || fail "not the package's executable"
  printf '#!/bin/sh\nexec wine "%s" "$@"\n' "$exe" >"$scratch/tagsmith-under-wine" && chmod +x "$scratch/tagsmith-under-wine"
  local dir=$scratch/msbuild
  cp -r "$SOURCE_DIR/examples/msbuild" "$dir"
  (cd "$dir" && xbuild /nologo "/p:TagsmithTargets=$root/build/native/Tagsmith.targets" \
    "/p:TagsmithExe=$scratch/tagsmith-under-wine" app.proj) >"$dir/xbuild.log" 2>&1 || fail "$(tail -n 20 "$dir/xbuild.log")"
  grep -c "#define PRODUCT_BUILD 1" "$dir/bin/version.h" >/dev/null && grep -c "Build: 1" "$dir/bin/build-info.txt" >/dev/null ||
    fail "the package's tool did not stamp"
  echo "examples/msbuild with the package: $(grep 'PRODUCT_BUILD ' "$dir/bin/version.h" | tr -d '\r')"
}

# The .deb and the .tar.gz, made from this build tree: their layout and fields, and the tool
# they carry at work.
case_packages() {
  need cpack dpkg-deb tar
  (cd "$scratch" && cpack --config "$BUILD_DIR/CPackConfig.cmake" -B "$scratch/out" >/dev/null)
  local deb tgz version top
  deb=$(ls "$scratch"/out/tagsmith_*.deb) tgz=$(ls "$scratch"/out/tagsmith-*.tar.gz)
  echo "made $(basename "$deb") and $(basename "$tgz")"
  dpkg-deb -f "$deb" Multi-Arch | grep -qx foreign || fail "the .deb is not Multi-Arch: foreign"
  dpkg-deb -c "$deb" | grep -c ' ./usr/share/doc/tagsmith/README.md.gz$' >/dev/null || fail "the README is not compressed"
  dpkg-deb -c "$deb" | grep -c ' ./usr/share/lintian/overrides/tagsmith$' >/dev/null || fail "no lintian overrides"
  if command -v lintian >/dev/null; then
    lintian --fail-on error,warning,info,pedantic --pedantic -I "$deb" 2>/dev/null || fail "lintian"
  fi
  version=$(dpkg-deb -f "$deb" Version)
  top=tagsmith-$version-linux-$(uname -m)
  [[ $(basename "$tgz") == "$top.tar.gz" ]] || fail "the tarball is not named $top.tar.gz"
  # Listed once: with pipefail, grep -q quitting early would break tar's pipe and fail the test.
  local listing
  listing=$(tar -tzf "$tgz")
  if grep -v "^$top/" <<<"$listing" | grep -c . >/dev/null; then fail "a file outside $top/"; fi
  for f in INSTALL.txt bin/tagsmith share/man/man1/tagsmith.1.gz lib/cmake/Tagsmith/TagsmithConfig.cmake \
    $(cd "$SOURCE_DIR/msbuild" && printf 'share/tagsmith/msbuild/%s ' *); do
    grep -qx "$top/$f" <<<"$listing" || fail "the tarball lacks $f"
  done
  # As the install note says, into a prefix of one's own; then the tool and its man page.
  mkdir "$scratch/local"
  tar -xzf "$tgz" --strip-components=1 -C "$scratch/local" --exclude=INSTALL.txt
  zcat "$scratch/local/share/man/man1/tagsmith.1.gz" | grep -cx ".TH TAGSMITH 1 .* \"Tagsmith $version\" .*" >/dev/null ||
    fail "the man page does not carry version $version"
  mkdir "$scratch/example" && cp "$SOURCE_DIR"/examples/version/* "$scratch/example/"
  (cd "$scratch/example" && "$scratch/local/bin/tagsmith" rules.txt version.h.in version.h)
  grep -qx '#define APP_BUILD 42' "$scratch/example/version.h" || fail "the packaged tool did not stamp"
  echo "the tarball's tool stamped 42"
}

# Configured as a user who has no GoogleTest would, in a CI that sets CI=true: the tool and the
# example build, a warning says the tests are off, and warnings are not errors.
case_quickstart() {
  need cmake ninja
  local bin=$scratch/quickstart
  CI=true cmake -S "$SOURCE_DIR" -B "$bin" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON >"$scratch/configure.log" 2>&1 ||
    fail "configure: $(cat "$scratch/configure.log")"
  grep -A1 "GoogleTest was not found" "$scratch/configure.log" | head -n2
  if grep -c -- "-Werror" "$bin/build.ninja" >/dev/null; then fail "CI=true made warnings errors"; fi
  CI=true cmake --build "$bin" -j 2 --target example >"$scratch/example.log" 2>&1 || fail "$(cat "$scratch/example.log")"
  grep -x '#define APP_BUILD 42' "$scratch/example.log" || fail "the example did not stamp"
  [[ $(tail -n1 "$scratch/example.log") == "build-number.txt now holds: 42" ]] ||
    fail "the example's last line is '$(tail -n1 "$scratch/example.log")'"
  if [[ -e $bin/tagsmith_tests ]]; then fail "tests were built without GoogleTest"; fi
}

# .ci/run leaves the machine as it found it where it can: a tagsmith package installed before
# it stays, and it says what it will install and which architecture it will add before doing so.
# dpkg, dpkg-query, apt-get and clang-format are stand-ins that log what they are asked; the
# run's output goes to the same log, so the order shows.
case_ci_script() {
  need git
  git -C "$SOURCE_DIR" rev-parse --git-dir >/dev/null 2>&1 || { echo "skipped: not a git tree"; exit 77; }
  local bin=$scratch/bin log=$scratch/log
  mkdir "$bin"
  # STUB_MISSING: the packages not installed; STUB_TAGSMITH=1: a tagsmith package is installed.
  cat >"$bin/dpkg-query" <<'EOF'
#!/bin/bash
pkg=${!#}
if [[ $pkg == tagsmith ]]; then [[ ${STUB_TAGSMITH:-} == 1 ]] || exit 1
elif [[ " $STUB_MISSING " == *" $pkg "* ]]; then exit 1; fi
case $2 in -f=*Status*) echo 'install ok installed' ;; -f=*Version*) echo 0.9 ;; *) echo "$pkg 0.9" ;; esac
EOF
  cat >"$bin/dpkg" <<'EOF'
#!/bin/bash
if [[ $1 == --print-foreign-architectures ]]; then echo "${STUB_ARCHS:-}"; exit 0; fi
echo "STUB dpkg $*" >>"$STUB_LOG"
EOF
  printf '#!/bin/bash\necho "STUB apt-get $*" >>"$STUB_LOG"\n' >"$bin/apt-get"
  printf '#!/bin/bash\nexit 0\n' >"$bin/clang-format"
  chmod +x "$bin/dpkg-query" "$bin/dpkg" "$bin/apt-get" "$bin/clang-format"
  # ci <stage> <VAR=value>...: runs .ci/run with the stand-ins; prints its status.
  ci() {
    : >"$log"
    local status=0 stage=$1
    shift
    env -u WINEPREFIX PATH="$bin:$PATH" STUB_LOG="$log" "$@" bash "$SOURCE_DIR/.ci/run" "$stage" >>"$log" 2>&1 || status=$?
    echo "$status"
  }
  changed() { grep '^STUB' "$log" || true; }
  local status said did
  # Everything installed, tagsmith too: nothing installed, nothing removed.
  status=$(ci format STUB_TAGSMITH=1 STUB_MISSING= STUB_ARCHS=i386)
  [[ $status == 0 ]] || fail "format stage: status $status: $(cat "$log")"
  [[ -z $(changed) ]] || fail "the run changed the machine: $(changed)"
  echo "a tagsmith package installed before the run: kept"
  # Two packages missing, i386 unknown: each change announced, with the packages, before it is made.
  status=$(ci format STUB_TAGSMITH=1 "STUB_MISSING=clang-format wine32:i386" STUB_ARCHS=)
  [[ $status == 0 ]] || fail "format stage with packages missing: status $status: $(cat "$log")"
  said=$(grep -n 'installing them with apt-get: clang-format wine32:i386$' "$log" | cut -d: -f1)
  did=$(grep -n '^STUB apt-get install' "$log" | cut -d: -f1)
  [[ -n $said && -n $did && $said -lt $did ]] || fail "the packages are not listed before apt-get: $(cat "$log")"
  said=$(grep -n 'adding the i386 architecture' "$log" | cut -d: -f1)
  did=$(grep -n '^STUB dpkg --add-architecture i386$' "$log" | cut -d: -f1)
  [[ -n $said && -n $did && $said -lt $did ]] || fail "the i386 architecture is not announced before it is added: $(cat "$log")"
  if grep -c '^STUB dpkg -r' "$log" >/dev/null; then fail "the run removed a tagsmith package it did not install"; fi
  sed -n 's/^== //p' "$log"
  # i386 known already: no architecture added; wine32 there: none needed.
  for arch in i386 ""; do
    status=$(ci format STUB_MISSING=clang-format "STUB_ARCHS=$arch")
    [[ $status == 0 ]] || fail "format stage: status $status: $(cat "$log")"
    if grep -c 'add-architecture' "$log" >/dev/null; then fail "an architecture added that no missing package needs"; fi
  done
  # The packages stage would replace and then remove an installed package: it refuses first.
  status=$(ci packages STUB_TAGSMITH=1 STUB_MISSING= STUB_ARCHS=i386)
  [[ $status == 1 ]] || fail "the packages stage with a tagsmith package installed: status $status"
  grep -c 'a tagsmith package (0.9) is installed' "$log" >/dev/null || fail "no reason given: $(cat "$log")"
  [[ -z $(changed) ]] || fail "the refused stage changed the machine: $(changed)"
  # A misspelt stage installs nothing.
  status=$(ci fromat STUB_MISSING=clang-format STUB_ARCHS=)
  [[ $status == 2 ]] || fail "a misspelt stage: status $status"
  [[ -z $(changed) ]] || fail "a misspelt stage changed the machine: $(changed)"
  echo "the packages stage refused beside a user's package; a misspelt stage installed nothing"
}

# The README's own examples, taken from its text and run: the worked example gives the result it
# shows, the --also commands give their files one number, the Make recipe counts, and the
# quick-start and Windows packaging commands are the ones .ci/run runs.
# readme_block <regex>: the first fenced block after the first line that matches.
# The pattern goes in through the environment: awk -v would take its backslashes for escapes
# (gawk turns \* into *), and "**Make**" would match nothing.
readme_block() {
  README_RE="$1" awk 'found && /^```/ { if (inside) exit; inside = 1; next }
                      inside { print } !found && $0 ~ ENVIRON["README_RE"] { found = 1 }' "$SOURCE_DIR/README.md"
}
case_readme() {
  need make
  local dir=$scratch/readme
  mkdir "$dir" && cd "$dir"
  readme_block '^`rules.txt`:$' >rules.txt
  readme_block '^`build-number.txt` holds `41`' >version.h.in
  readme_block '^`tagsmith rules.txt version.h.in version.h` writes' >expected.h
  [[ -s rules.txt && -s version.h.in && -s expected.h ]] || fail "the worked example is not in the README"
  echo 41 >build-number.txt
  "$TAGSMITH" rules.txt version.h.in version.h
  cmp version.h expected.h || fail "the worked example: $(cat version.h)"
  [[ $(number_in build-number.txt) == 42 ]] || fail "the worked example saved $(number_in build-number.txt)"
  "$TAGSMITH" rules.txt version.h.in version.h 100
  [[ $(number_in build-number.txt) == 100 ]] && grep -qx '#define APP_BUILD 100' version.h || fail "Number 100 not used"
  echo "the worked example: 42, then 100"
  # The two --also commands, with the files they name.
  printf 'build-number.txt\nBuild: ->:Build: {BuildNr}\n' >info.rules
  printf 'Build: 0\n' >info.txt.in
  printf '#define APP_BUILD 0\n' >app.rc.in
  local command n=0
  while IFS= read -r command; do
    n=$((n + 1))
    echo 7 >build-number.txt
    (PATH=$(dirname "$TAGSMITH"):$PATH && eval "$command") || fail "'$command' failed"
    local expected=8
    [[ $command == *" 123 "* ]] && expected=123
    grep -qx "#define APP_BUILD $expected" version.h || fail "'$command': version.h has no $expected"
    if [[ $command == *app.rc* ]]; then grep -qx "#define APP_BUILD $expected" app.rc || fail "'$command': app.rc"; fi
    if [[ $command == *info.txt* ]]; then grep -qx "Build: $expected" info.txt || fail "'$command': info.txt"; fi
    echo "$command: $expected in each file"
  done < <(readme_block '^\*\*Several files, one number\.\*\*' | grep '^tagsmith ')
  [[ $n == 2 ]] || fail "$n --also commands found, not 2"
  # The Make recipe as the README shows it, in a project of the Make recipe's files.
  project "$dir/make" && cd "$dir/make"
  readme_block '^\*\*Make\*\* ' | sed "s|^\ttagsmith |\t$TAGSMITH |" >Makefile
  grep -c 'tagsmith.stamp' Makefile >/dev/null || fail "no Make recipe in the README"
  for n in 1 2; do
    make -s >/dev/null || fail "the README's Make recipe failed"
    grep -qx "#define PRODUCT_BUILD $n" version.h && grep -qx "Build: $n" build-info.txt ||
      fail "the README's Make recipe, build $n: $(cat version.h build-info.txt)"
  done
  make -s NUMBER=123 >/dev/null && grep -qx "Build: 123" build-info.txt || fail "make NUMBER=123"
  echo "the README's Make recipe: 1, 2, then 123"
  # Commands that .ci/run runs as they stand in the README.
  local line
  while IFS= read -r line; do
    [[ -n $line ]] || continue
    grep -qF -- "$line" "$SOURCE_DIR/.ci/run" || fail "'$line' is not run by .ci/run"
    echo ".ci/run runs: $line"
  done < <(readme_block '^Build the tool and stamp the bundled example'
           readme_block '^Build and run the whole test suite'
           readme_block '^\*\*For Windows, the zip and the NuGet package\*\*' | grep -- ' -P ')
}

# The version is written once, in project(); every other place takes it from there.
case_version() {
  need git
  local version
  version=$(sed -n 's/^project(Tagsmith VERSION \([0-9.]*\).*/\1/p' "$SOURCE_DIR/CMakeLists.txt")
  [[ -n $version ]] || fail "no version in project()"
  local pattern="(^|[^0-9.])${version//./\\.}($|[^0-9.])"
  local places
  places=$(git -C "$SOURCE_DIR" grep -lE "$pattern" -- . ':!CMakeLists.txt' || true)
  echo "version $version; other files that write it: ${places:-none}"
  [[ -z $places ]] || fail "the version is written in $places too"
}

"case_${1//-/_}"
echo "passed"
