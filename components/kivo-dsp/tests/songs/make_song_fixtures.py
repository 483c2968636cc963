#!/usr/bin/env python3
"""Writes the song test fixtures into a folder.

<out>/bundled/songs/manifest.json  a bundled song set of two songs with their SHA-256 digests
<out>/bundled/songs/*.json         the two song documents
<out>/three_parts.mid              a type 1 MIDI file: a tempo track (90 bpm, 3/4), a lead track,
                                   a bass track and a drum track on channel 10
"""
import hashlib
import json
import os
import struct
import sys


def song(song_id, title, chords):
    return {
        "schema": "kivo.song",
        "version": 1,
        "id": song_id,
        "title": title,
        "style": "synth",
        "provenance": {"author": "Kivo", "licence": "Kivo original", "melody": "Kivo original"},
        "key": "A",
        "scale": "minor",
        "tempo_bpm": 100,
        "variations": [{"id": "main", "label": "Main", "chords": chords,
                        "bass": {"pattern": "root-8", "octave": 2}}],
    }


def write_bundled(folder):
    songs_dir = os.path.join(folder, "bundled", "songs")
    os.makedirs(songs_dir, exist_ok=True)
    entries = []
    for song_id, title, chords in (("zed-walk", "Zed Walk", "Am F C G"), ("amber", "Amber", "C G Am F")):
        data = json.dumps(song(song_id, title, chords), indent=2).encode()
        name = song_id + ".json"
        with open(os.path.join(songs_dir, name), "wb") as handle:
            handle.write(data)
        entries.append({"id": song_id, "file": name, "sha256": hashlib.sha256(data).hexdigest(), "title": title,
                        "provenance": {"author": "Kivo", "licence": "Kivo original", "melody": "Kivo original"}})
    with open(os.path.join(songs_dir, "manifest.json"), "w") as handle:
        json.dump({"schema": "kivo.songs.v1", "songs": entries}, handle, indent=2)


def vlq(value):
    out = [value & 0x7F]
    value >>= 7
    while value:
        out.insert(0, (value & 0x7F) | 0x80)
        value >>= 7
    return bytes(out)


def track(events):
    """events: (absolute tick, bytes) in time order; an end-of-track event is appended."""
    body = b""
    tick = 0
    for at, data in events:
        body += vlq(at - tick) + data
        tick = at
    body += vlq(0) + b"\xff\x2f\x00"
    return b"MTrk" + struct.pack(">I", len(body)) + body


def notes(channel, pitches, ticks_per_note, ppq_ticks=480):
    events = []
    for index, pitch in enumerate(pitches):
        start = index * ticks_per_note
        events.append((start, bytes([0x90 | channel, pitch, 100])))
        events.append((start + ticks_per_note, bytes([0x80 | channel, pitch, 0])))
    events.sort(key=lambda event: (event[0], event[1][0] & 0xF0 == 0x90))
    return events


def write_midi(path):
    ppq = 480
    tempo = track([(0, b"\xff\x51\x03" + (666666).to_bytes(3, "big")), (0, b"\xff\x58\x04\x03\x02\x18\x08")])
    lead = track(notes(0, [69, 72, 76, 72, 69, 72, 76, 79, 77, 76, 74, 72], ppq))
    bass = track(notes(1, [45, 45, 45, 41, 41, 41, 48, 48, 48, 43, 43, 43], ppq))
    drums = track(notes(9, [36, 42, 38, 36, 42, 38, 36, 42, 38, 36, 42, 38], ppq))
    header = b"MThd" + struct.pack(">IHHH", 6, 1, 4, ppq)
    with open(path, "wb") as handle:
        handle.write(header + tempo + lead + bass + drums)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    write_bundled(out)
    write_midi(os.path.join(out, "three_parts.mid"))


if __name__ == "__main__":
    main()
