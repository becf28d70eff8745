#!/usr/bin/env bash
# Encodes the stand-in's broadcast media: short clips that the stand-in loops
# forever with rewritten timestamps, frame counters and filler. Run it again
# only to change the clips; the results are committed and built in.
#
# Every video clip is 100 frames at 25 frames/s (4 s) with a keyframe every
# 50 frames (2 s), no B-frames (decode order is presentation order, so every
# composition time is 0), one slice per frame, parameter sets in front of
# each keyframe. Two sizes (the second plays a resolution change), each in
# H.264 and HEVC. The audio is AAC-LC at 44.1 kHz, stereo beside the first
# size and mono beside the second, so a size change also changes the audio
# configuration.
#
# Needs the ffmpeg command with libx264, libx265 and its own AAC encoder.
set -euo pipefail
cd "$(dirname "$0")"

frames=100
rate=25

video() {  # size codec output
  local size=$1 codec=$2 out=$3
  local params
  if [[ $codec == libx264 ]]; then
    params=(-profile:v main -x264-params "keyint=50:min-keyint=50:scenecut=0:bframes=0:repeat-headers=1:aud=0:slices=1")
  else
    params=(-x265-params "keyint=50:min-keyint=50:scenecut=0:bframes=0:repeat-headers=1:aud=0:info=0:open-gop=0:log-level=error")
  fi
  ffmpeg -v error -y -f lavfi -i "testsrc2=size=${size}:rate=${rate}" -frames:v "$frames" \
    -pix_fmt yuv420p -c:v "$codec" -threads 1 -crf 34 -g 50 -bf 0 "${params[@]}" \
    -bitexact -f "$( [[ $codec == libx264 ]] && echo h264 || echo hevc )" "$out"
}

audio() {  # channels frequency output
  ffmpeg -v error -y -f lavfi -i "sine=frequency=$2:sample_rate=44100:duration=4" \
    -ac "$1" -c:a aac -b:a "$(( $1 * 32 ))k" -bitexact -f adts "$3"
}

video 320x180 libx264 avc_320x180.h264
video 640x360 libx264 avc_640x360.h264
video 320x180 libx265 hevc_320x180.h265
video 640x360 libx265 hevc_640x360.h265
audio 2 440 aac_stereo.aac
audio 1 660 aac_mono.aac
ls -l ./*.h264 ./*.h265 ./*.aac
