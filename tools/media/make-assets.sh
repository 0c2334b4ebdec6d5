#!/usr/bin/env bash
# Makes the lobby's pictures and listening samples from the sources in this folder:
#   tools/media/make-assets.sh [out-dir]      (default: media/ of the repository)
# Pictures: the SVG drawings here, rendered with rsvg-convert and packed with cwebp.
# Samples: three short pieces sequenced note by note with sox (plucked and square leads, a bass
# line, chord pads, a drum kit made of swept sines and filtered noise), mixed, encoded with lame.
# Needs only Debian's librsvg2-bin, webp, sox and lame.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
out=${1:-"$here/../../media"}
mkdir -p "$out"
out=$(cd "$out" && pwd)

for tool in rsvg-convert cwebp sox lame; do
  command -v "$tool" >/dev/null || { echo "make-assets: $tool is missing" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

rate=44100

# Repeatable mode: the noise of the drums is the same at every run, and so are the files.
sox() { command sox -R "$@"; }

# ---- Pictures ----

picture() { # name width height quality
  rsvg-convert -w "$2" -h "$3" "$here/$1.svg" -o "$work/$1.png"
  cwebp -quiet -q "$4" -m 6 "$work/$1.png" -o "$out/$1.webp"
}

picture bus07 1600 1000 80
picture runde 240 240 86
picture solo 240 240 86
picture g35 240 240 86
picture avatar 256 256 86

# ---- Samples ----

# tone <file> <seconds> <voice> <note>: one note of a voice, exactly <seconds> long.
tone() {
  local f=$1 len=$2 voice=$3 note=$4
  case "$voice" in
    pluck) sox -n -r $rate -c 1 "$f" synth "$len" pluck "$note" fade q 0.004 "$len" 0.05 gain -3 ;;
    square) sox -n -r $rate -c 1 "$f" synth "$len" square "$note" gain -12 lowpass 2200 lowpass 3500 \
      fade t 0.01 "$len" 0.08 ;;
    saw) sox -n -r $rate -c 1 "$f" synth "$len" sawtooth "$note" gain -10 lowpass 1600 \
      fade h 0.005 "$len" 0.06 ;;
    bass) sox -n -r $rate -c 1 "$f" synth "$len" sawtooth "$note" gain -8 lowpass 420 lowpass 600 \
      fade h 0.004 "$len" 0.04 ;;
    *) echo "make-assets: unknown voice $voice" >&2; exit 1 ;;
  esac
}

rest() { # <file> <seconds>
  sox -n -r $rate -c 1 "$1" trim 0 "$2"
}

# line <out> <step seconds> <voice> <tokens...>: a melody or bass line. Each token is
# NOTE:STEPS or -:STEPS (a rest), one step being a sixteenth note.
line() {
  local dest=$1 step=$2 voice=$3
  shift 3
  local parts=() i=0 tok note steps len f
  for tok in "$@"; do
    note=${tok%%:*}
    steps=${tok##*:}
    len=$(awk -v s="$steps" -v t="$step" 'BEGIN { printf "%.6f", s * t }')
    f=$(printf '%s.%04d.wav' "$dest" "$i")
    if [ "$note" = "-" ]; then rest "$f" "$len"; else tone "$f" "$len" "$voice" "$note"; fi
    parts+=("$f")
    i=$((i + 1))
  done
  sox "${parts[@]}" "$dest"
  rm -f "${parts[@]}"
}

# pad <out> <bar seconds> <chords...>: one soft chord per bar, each chord NOTE+NOTE+NOTE.
pad() {
  local dest=$1 bar=$2
  shift 2
  local parts=() i=0 chord n tones f
  for chord in "$@"; do
    f=$(printf '%s.%04d.wav' "$dest" "$i")
    if [ "$chord" = "-" ]; then
      rest "$f" "$bar"
    else
      tones=()
      for n in ${chord//+/ }; do
        tones+=(-v 0.22 "|sox -R -n -r $rate -c 1 -p synth $bar triangle $n")
      done
      sox -m "${tones[@]}" "$f" gain -10 lowpass 1400 fade t 0.25 "$bar" 0.35
    fi
    parts+=("$f")
    i=$((i + 1))
  done
  sox "${parts[@]}" "$dest"
  rm -f "${parts[@]}"
}

# The drum kit, one file per instrument.
kit() {
  sox -n -r $rate -c 1 "$work/kick.wav" synth 0.24 sine 160/42 fade q 0.002 0.24 0.2 gain -1
  sox -m -v 1 "|sox -R -n -r $rate -c 1 -p synth 0.18 noise gain -6 highpass 1200 lowpass 7000 fade q 0.001 0.18 0.17" \
    -v 0.6 "|sox -R -n -r $rate -c 1 -p synth 0.18 sine 210/160 fade q 0.001 0.18 0.15" \
    "$work/snare.wav" gain -2
  sox -n -r $rate -c 1 "$work/hat.wav" synth 0.05 noise gain -13 highpass 7500 fade q 0.001 0.05 0.048
  sox -n -r $rate -c 1 "$work/open.wav" synth 0.2 noise gain -15 highpass 6500 fade q 0.001 0.2 0.19
  sox -n -r $rate -c 1 "$work/rim.wav" synth 0.03 square 1700 gain -14 highpass 900 fade q 0 0.03 0.028
}

# drums <out> <step seconds> <bars> <pattern per instrument ...>: a drum bar of 16 steps, each
# pattern written as instrument=x...x..., played <bars> times. A step of 'x' strikes, '.' rests.
drums() {
  local dest=$1 step=$2 bars=$3
  shift 3
  local bar_len hits=() voice inst pat s
  bar_len=$(awk -v t="$step" 'BEGIN { printf "%.6f", 16 * t }')
  hits=(-v 1 "|sox -R -n -r $rate -c 1 -p trim 0 $bar_len")
  for voice in "$@"; do
    inst=${voice%%=*}
    pat=${voice#*=}
    for s in $(seq 0 15); do
      if [ "${pat:$s:1}" = "x" ]; then
        hits+=(-v 0.5 "|sox -R $work/$inst.wav -p pad $(awk -v i="$s" -v t="$step" 'BEGIN { printf "%.6f", i * t }')")
      fi
    done
  done
  sox -m "${hits[@]}" "$work/bar.wav" trim 0 "$bar_len"
  if [ "$bars" -gt 1 ]; then
    sox "$work/bar.wav" "$dest" repeat $((bars - 1))
  else
    cp "$work/bar.wav" "$dest"
  fi
}

# join <out> <files...>
join() {
  local dest=$1
  shift
  sox "$@" "$dest"
}

# With MEDIA_LEVELS set, the RMS level of each part and of the mix goes to standard error, to
# balance the parts by numbers.
levels() {
  local name=$1 f
  shift
  for f in "$@"; do
    printf '%s %-10s RMS %s\n' "$name" "$(basename "$f")" \
      "$(sox "$f" -n stat 2>&1 | awk '/RMS +amplitude/ { print $3 }')" >&2
  done
}

# master <name> <lead> <bass> <drums> <pads>: mix, widen, level and encode as <name>.mp3.
master() {
  local name=$1 lead=$2 bass=$3 beat=$4 pads=$5
  sox "$lead" -c 2 "$work/lead-wide.wav" remix 1 1 gain -4 reverb 35 50 90 100 12 0
  sox "$pads" -c 2 "$work/pads-wide.wav" remix 1 1 reverb 60 50 100 100 20 0
  sox -M "$bass" "$bass" "$work/bass-st.wav"
  sox -M "$beat" "$beat" "$work/beat-st.wav"
  sox -m -v 0.5 "$work/lead-wide.wav" -v 0.5 "$work/bass-st.wav" -v 0.45 "$work/beat-st.wav" \
    -v 0.5 "$work/pads-wide.wav" "$work/$name.wav" gain -n -1.5 fade t 0.05 -0 1.8
  if [ -n "${MEDIA_LEVELS:-}" ]; then
    levels "$name" "$lead" "$bass" "$beat" "$pads" "$work/$name.wav"
  fi
  lame --quiet --cbr -b 96 -q 2 --tt "$name" "$work/$name.wav" "$out/$name.mp3"
}

kit

# "Letzte Runde" (DRELLI 07): 100 BPM, A minor, plucked lead over Am F C G; 12 bars.
song0() {
  local step=0.15
  local -a lead=(
    -:16 -:16
    E5:2 C5:2 A4:2 C5:2 E5:4 D5:2 C5:2
    C5:2 A4:2 F4:2 A4:2 C5:6 -:2
    G4:2 C5:2 E5:2 G5:2 E5:4 D5:2 C5:2
    D5:4 B4:2 G4:2 B4:2 D5:4 -:2
    A5:2 G5:2 E5:2 C5:2 E5:4 A4:4
    F5:2 E5:2 C5:2 A4:2 C5:4 -:4
    E5:2 G5:2 E5:2 C5:2 D5:2 E5:2 G5:4
    D5:4 B4:4 G4:4 -:4
    E5:2 D5:2 C5:2 B4:2 A4:8
    -:16
  )
  local -a bass=()
  local r o f
  for chord in A G A F C G A F C G A A; do
    case $chord in
      A) r=A2 o=A3 f=E3 ;; F) r=F2 o=F3 f=C3 ;; C) r=C3 o=C4 f=G2 ;; G) r=G2 o=G3 f=D3 ;;
    esac
    bass+=("$r:3" -:1 "$r:2" "$o:2" -:2 "$r:2" "$f:2" "$r:2")
  done
  line "$work/l0.wav" $step pluck "${lead[@]}"
  line "$work/b0.wav" $step bass "${bass[@]}"
  pad "$work/p0.wav" 2.4 A3+C4+E4 G3+B3+D4 A3+C4+E4 F3+A3+C4 C4+E4+G4 G3+B3+D4 A3+C4+E4 F3+A3+C4 \
    C4+E4+G4 G3+B3+D4 A3+C4+E4 A3+C4+E4
  drums "$work/d0a.wav" $step 2 hat=x.x.x.x.x.x.x.x. rim=....x.......x...
  drums "$work/d0b.wav" $step 8 kick=x......xx.....x. snare=....x.......x... hat=x.x.x.x.x.x.xxx.
  drums "$work/d0c.wav" $step 2 kick=x.......x....... hat=x...x...x...x... rim=....x.......x...
  join "$work/d0.wav" "$work/d0a.wav" "$work/d0b.wav" "$work/d0c.wav"
  master 0 "$work/l0.wav" "$work/b0.wav" "$work/d0.wav" "$work/p0.wav"
}

# "Solo im Nachtbus" (DRELLI 07): 88 BPM, D dorian, a soft square lead over Dm G Dm C; 12 bars.
song1() {
  local step=0.170455
  local -a lead=(
    -:16 -:16
    D5:3 F5:3 A5:2 G5:2 F5:2 E5:2 D5:2
    B4:4 D5:2 G5:4 F5:2 E5:2 D5:2
    A4:3 D5:3 F5:2 E5:4 D5:2 C5:2
    E5:4 G5:2 E5:2 C5:6 -:2
    F5:2 A5:2 C6:4 A5:2 G5:2 F5:4
    G5:3 F5:1 E5:2 D5:2 B4:4 -:4
    D5:2 E5:2 F5:2 A5:2 G5:4 F5:2 E5:2
    E5:2 D5:2 C5:4 D5:8
    A4:4 C5:4 D5:8
    -:16
  )
  local -a bass=()
  local r o f
  for chord in D C D G D C D G D C D D; do
    case $chord in
      D) r=D2 o=D3 f=A2 ;; G) r=G2 o=G3 f=D3 ;; C) r=C2 o=C3 f=G2 ;;
    esac
    bass+=("$r:2" -:2 "$r:1" -:1 "$f:2" -:2 "$o:2" "$f:2" -:2)
  done
  line "$work/l1.wav" $step square "${lead[@]}"
  line "$work/b1.wav" $step bass "${bass[@]}"
  pad "$work/p1.wav" 2.727273 D3+F3+A3+C4 C3+E3+G3 D3+F3+A3+C4 G3+B3+D4 D3+F3+A3+C4 C3+E3+G3 \
    D3+F3+A3+C4 G3+B3+D4 D3+F3+A3+C4 C3+E3+G3 D3+F3+A3 D3+F3+A3
  drums "$work/d1a.wav" $step 2 hat=x..xx..xx..xx..x rim=........x.......
  drums "$work/d1b.wav" $step 8 kick=x.....x...x..... snare=....x.......x..x hat=x.xxx.xxx.xxx.xx open=..........x.....
  drums "$work/d1c.wav" $step 2 kick=x......x........ hat=x...x...x...x... rim=....x.......x...
  join "$work/d1.wav" "$work/d1a.wav" "$work/d1b.wav" "$work/d1c.wav"
  master 1 "$work/l1.wav" "$work/b1.wav" "$work/d1.wav" "$work/p1.wav"
}

# "Gleis 35" (TORVENHALDE): 124 BPM, E minor, a driving saw lead over Em C Am B; 16 bars.
song3() {
  local step=0.120968
  local -a theme=(
    E5:2 -:2 G5:2 E5:2 B5:4 A5:2 G5:2
    E5:2 -:2 G5:2 E5:2 C5:4 D5:2 E5:2
    A5:2 -:2 E5:2 C5:2 A4:4 B4:2 C5:2
    B4:4 D#5:4 F#5:4 B5:4
  )
  local -a answer=(
    G5:2 F#5:2 E5:2 B4:2 E5:4 G5:4
    E5:2 D5:2 C5:2 G4:2 C5:4 E5:4
    A5:2 G5:2 E5:2 C5:2 E5:2 C5:2 A4:4
    B4:2 C5:2 D#5:2 F#5:2 B5:8
  )
  local -a lead=(-:16 -:16 "${theme[@]}" "${answer[@]}" "${theme[@]}" E5:16 -:16)
  local -a bass=()
  local r o
  for chord in E C E C A B E C A B E C A B E E; do
    case $chord in
      E) r=E2 o=E3 ;; C) r=C2 o=C3 ;; A) r=A1 o=A2 ;; B) r=B1 o=B2 ;;
    esac
    bass+=("$r:2" "$r:2" "$o:2" "$r:2" "$r:2" "$o:2" "$r:2" "$o:2")
  done
  line "$work/l3.wav" $step saw "${lead[@]}"
  line "$work/b3.wav" $step bass "${bass[@]}"
  pad "$work/p3.wav" 1.935484 E3+G3+B3 C3+E3+G3 E3+G3+B3 C3+E3+G3 A2+C3+E3 B2+D#3+F#3 E3+G3+B3 \
    C3+E3+G3 A2+C3+E3 B2+D#3+F#3 E3+G3+B3 C3+E3+G3 A2+C3+E3 B2+D#3+F#3 E3+G3+B3 E3+G3+B3
  drums "$work/d3a.wav" $step 2 kick=x...x...x...x... hat=..x...x...x...x.
  drums "$work/d3b.wav" $step 13 kick=x...x...x...x... snare=....x.......x... hat=xxx.xxx.xxx.xxx. open=..x...x...x...x.
  drums "$work/d3c.wav" $step 1 kick=x............... open=x...............
  join "$work/d3.wav" "$work/d3a.wav" "$work/d3b.wav" "$work/d3c.wav"
  master 3 "$work/l3.wav" "$work/b3.wav" "$work/d3.wav" "$work/p3.wav"
}

song0
song1
song3

for f in bus07.webp runde.webp solo.webp g35.webp avatar.webp 0.mp3 1.mp3 3.mp3; do
  printf '%-12s %8d bytes\n' "$f" "$(stat -c %s "$out/$f")"
done
