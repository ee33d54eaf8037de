#!/usr/bin/env python3
"""Recomputes a trace database's batch digests and hash chains from its rows alone.

For every trace: each batch's digest is rebuilt from the stored event, gap and payload rows of that
batch (SHA-256 over length-prefixed fields: label, trace id, big-endian coverage start and end, then
per record "event" + event JSON [+ key epoch + ciphertext], "gap" + gap JSON or "unknown-gap" + gap
JSON), each chain root from the previous root (or "genesis") and the digest; the batches must tile
the committed range and every sequence of it must be covered exactly once.

  verify_chain.py --writer PATH                    write a database with PATH fill, verify it, and
                                                   check that a changed row is caught
  verify_chain.py --writer PATH --crash-rounds N   kill PATH loop with SIGKILL N times; after each
                                                   kill the file must reopen and verify
  ... --crash-rounds N --group                     the same with PATH group: four traces whose
                                                   batches are committed together
"""

import argparse
import hashlib
import json
import os
import random
import shutil
import signal
import sqlite3
import struct
import subprocess
import sys
import tempfile
import time

BATCH_LABEL = b"terminal-trace-store-batch-v1"
CHAIN_LABEL = b"terminal-trace-store-chain-v1"
UNKNOWN_PREFIX = "gap://unknown/"


class Broken(Exception):
    pass


def field(h, data):
    if isinstance(data, str):
        data = data.encode()
    h.update(struct.pack(">Q", len(data)))
    h.update(data)


def u64(value):
    return struct.pack(">Q", value)


def key(text, what):
    if len(text) != 20 or not text.isdigit():
        raise Broken(f"{what}: {text!r} is not a fixed key")
    return int(text)


def verify_trace(db, trace_id):
    state = db.execute(
        "SELECT committed_start_key, committed_end_key, event_count_key, gap_count_key, "
        "dropped_event_count_key, last_batch_chain_root FROM trace_state WHERE trace_id = ?",
        (trace_id,)).fetchone()
    committed_start, committed_end = key(state[0], "committed_start"), key(state[1], "committed_end")
    batches = db.execute(
        "SELECT start_key, end_key, item_count, batch_digest, previous_chain_root, chain_root "
        "FROM append_batches WHERE trace_id = ? ORDER BY start_key", (trace_id,)).fetchall()
    next_start = committed_start
    previous_root = None
    events_seen = gaps_seen = dropped = 0
    # Rows grouped by their batch in one pass each: nothing indexes them by batch, so a query per batch
    # would read the whole trace once per batch.
    payloads = {seq_key: (epoch_ref, ciphertext) for seq_key, epoch_ref, ciphertext in db.execute(
        "SELECT sequence_key, key_epoch_ref, ciphertext FROM trace_payloads WHERE trace_id = ?", (trace_id,))}
    events_by_batch = {}
    for batch_key, seq_key, event_json in db.execute(
            "SELECT batch_start_key, sequence_key, event_json FROM terminal_events WHERE trace_id = ?",
            (trace_id,)):
        events_by_batch.setdefault(batch_key, []).append((seq_key, event_json, payloads.get(seq_key)))
    gaps_by_batch = {}
    for row in db.execute(
            "SELECT batch_start_key, start_key, end_key, gap_id, dropped_byte_count_key, gap_json FROM trace_gaps "
            "WHERE trace_id = ?", (trace_id,)):
        gaps_by_batch.setdefault(row[0], []).append(row[1:])
    for start_key, end_key, item_count, digest, previous, root in batches:
        start, end = key(start_key, "batch start"), key(end_key, "batch end")
        if start != next_start:
            raise Broken(f"{trace_id}: batch [{start}, {end}) does not follow {next_start}")
        items = []
        for seq_key, event_json, payload in events_by_batch.get(start_key, []):
            seq = key(seq_key, "sequence")
            if json.loads(event_json)["sequence"] != seq:
                raise Broken(f"{trace_id}: event at {seq} names another sequence")
            items.append((seq, seq + 1, "event", event_json, payload))
        for s_key, e_key, gap_id, byte_key, gap_json in gaps_by_batch.get(start_key, []):
            s, e = key(s_key, "gap start"), key(e_key, "gap end")
            rng = json.loads(gap_json)["range"]
            if (rng["start_inclusive"], rng["end_exclusive"]) != (s, e):
                raise Broken(f"{trace_id}: gap [{s}, {e}) names another range")
            unknown = gap_id.startswith(UNKNOWN_PREFIX)
            if unknown != (byte_key is None):
                raise Broken(f"{trace_id}: gap {gap_id} byte count does not match its kind")
            items.append((s, e, "unknown-gap" if unknown else "gap", gap_json, None))
            dropped += e - s
        items.sort(key=lambda item: item[0])
        if len(items) != item_count:
            raise Broken(f"{trace_id}: batch [{start}, {end}) stores {len(items)} of {item_count} items")
        h = hashlib.sha256()
        field(h, BATCH_LABEL)
        field(h, trace_id)
        field(h, u64(start))
        field(h, u64(end))
        cursor = start
        for s, e, label, text, payload in items:
            if s != cursor:
                raise Broken(f"{trace_id}: sequence {cursor} is missing or stored twice in [{start}, {end})")
            cursor = e
            field(h, label)
            field(h, text)
            if payload is not None:
                field(h, payload[0])
                field(h, bytes(payload[1]))
            if label == "event":
                events_seen += 1
            else:
                gaps_seen += 1
        if cursor != end:
            raise Broken(f"{trace_id}: batch [{start}, {end}) stops at {cursor}")
        if h.hexdigest() != digest:
            raise Broken(f"{trace_id}: batch [{start}, {end}) digest does not match its rows")
        if previous != previous_root:
            raise Broken(f"{trace_id}: batch [{start}, {end}) does not link to the previous root")
        c = hashlib.sha256()
        field(c, CHAIN_LABEL)
        field(c, previous_root if previous_root is not None else "genesis")
        field(c, digest)
        if c.hexdigest() != root:
            raise Broken(f"{trace_id}: batch [{start}, {end}) chain root does not match")
        previous_root = root
        next_start = end
    if next_start != committed_end:
        raise Broken(f"{trace_id}: committed end {committed_end} is not the last batch end {next_start}")
    if state[5] != previous_root:
        raise Broken(f"{trace_id}: the trace's last chain root is not the last batch's")
    counts = (key(state[2], "events"), key(state[3], "gaps"), key(state[4], "dropped"))
    if counts != (events_seen, gaps_seen, dropped):
        raise Broken(f"{trace_id}: counters {counts} differ from the rows {(events_seen, gaps_seen, dropped)}")
    stray = db.execute(
        "SELECT (SELECT COUNT(*) FROM terminal_events WHERE trace_id = ?1 AND sequence_key >= ?2) + "
        "(SELECT COUNT(*) FROM trace_gaps WHERE trace_id = ?1 AND end_key > ?2)",
        (trace_id, state[1])).fetchone()[0]
    if stray:
        raise Broken(f"{trace_id}: rows beyond the committed end")
    return committed_end, len(batches)


def verify(path):
    db = sqlite3.connect(path)
    try:
        if db.execute("PRAGMA integrity_check").fetchone()[0] != "ok":
            raise Broken("integrity_check failed")
        result = {}
        for (trace_id,) in db.execute("SELECT trace_id FROM trace_state ORDER BY trace_id").fetchall():
            result[trace_id] = verify_trace(db, trace_id)
        return result
    finally:
        db.close()


def expect_broken(path, sql, what):
    db = sqlite3.connect(path)
    db.execute(sql)
    db.commit()
    db.close()
    try:
        verify(path)
    except Broken:
        return
    raise SystemExit(f"a changed row went unnoticed: {what}")


def check_filled(writer, folder):
    path = os.path.join(folder, "filled.db")
    subprocess.run([writer, "fill", path], check=True, timeout=60)
    result = verify(path)
    if sorted(result) != ["trace://t", "trace://u"] or any(batches != 40 for _, batches in result.values()):
        raise SystemExit(f"unexpected traces or batches: {result}")
    print(f"verified {result}")
    changes = [
        ("UPDATE terminal_events SET event_json = replace(event_json, '\"byte_len\":53', '\"byte_len\":54') "
         "WHERE trace_id = 'trace://t'", "one byte of an event"),
        ("UPDATE trace_payloads SET ciphertext = x'00' WHERE rowid = (SELECT MIN(rowid) FROM trace_payloads)",
         "a payload's ciphertext"),
        ("DELETE FROM terminal_events WHERE trace_id = 'trace://u' AND sequence_key = '00000000000000000005'",
         "a missing sequence"),
        ("UPDATE trace_gaps SET gap_json = replace(gap_json, 'reorder', 'Reorder')", "a gap's reason"),
        ("UPDATE append_batches SET chain_root = previous_chain_root WHERE start_key = "
         "(SELECT start_key FROM append_batches WHERE previous_chain_root IS NOT NULL LIMIT 1)", "a chain root"),
    ]
    for sql, what in changes:
        copy = os.path.join(folder, "changed.db")
        shutil.copyfile(path, copy)
        expect_broken(copy, sql, what)


def wait_first_batch(path, child, limit=30.0):
    """Waits until the writer has committed a batch (a loaded machine may take a while to start it)."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if child.poll() is not None:
            raise SystemExit(f"writer ended early: {child.stderr.read().decode()}")
        try:
            db = sqlite3.connect(f"file:{path}?mode=ro", uri=True, timeout=1)
            try:
                if db.execute("SELECT COUNT(*) FROM append_batches").fetchone()[0] > 0:
                    return
            finally:
                db.close()
        except sqlite3.Error:
            pass
        time.sleep(0.02)
    raise SystemExit("the writer committed no batch in time")


def check_crashes(writer, folder, rounds, mode):
    path = os.path.join(folder, "crash.db")
    rng = random.Random(int(os.environ.get("TRACE_STORE_CRASH_SEED", "0")) or None)
    last_end = 0
    last_ends = {}
    for round_no in range(rounds):
        child = subprocess.Popen([writer, mode, path], stderr=subprocess.PIPE)
        if round_no == 0:
            wait_first_batch(path, child)
        time.sleep(0.05 + rng.random() * 0.35)
        if child.poll() is not None:
            raise SystemExit(f"writer ended early: {child.stderr.read().decode()}")
        child.send_signal(signal.SIGKILL)
        child.wait(timeout=10)
        child.stderr.close()
        result = verify(path)
        committed_end = result["trace://t"][0]
        reopened = subprocess.run([writer, "check", path], capture_output=True, text=True, timeout=30)
        if reopened.returncode != 0 or int(reopened.stdout) != committed_end:
            raise SystemExit(f"reopen after kill {round_no}: {reopened.stdout} {reopened.stderr}")
        if committed_end < last_end:
            raise SystemExit(f"committed end went back from {last_end} to {committed_end}")
        for trace_id, (end, _) in result.items():
            if end < last_ends.get(trace_id, 0):
                raise SystemExit(f"{trace_id}: committed end went back from {last_ends[trace_id]} to {end}")
        last_ends = {trace_id: end for trace_id, (end, _) in result.items()}
        print(f"kill {round_no}: committed ends {sorted(last_ends.items())}, every chain verified")
        last_end = committed_end
    if last_end == 0:
        raise SystemExit("the writer never committed a batch")
    if mode == "group" and len(last_ends) != 4:
        raise SystemExit(f"expected four traces, found {sorted(last_ends)}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--writer", required=True)
    parser.add_argument("--crash-rounds", type=int, default=0)
    parser.add_argument("--group", action="store_true")
    args = parser.parse_args()
    folder = tempfile.mkdtemp(prefix="trace-store-verify-")
    try:
        if args.crash_rounds:
            check_crashes(args.writer, folder, args.crash_rounds, "group" if args.group else "loop")
        else:
            check_filled(args.writer, folder)
    except Broken as e:
        raise SystemExit(f"verification failed: {e}")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
