#!/usr/bin/env python3
"""The summary table of scripts/bench: reads the JSON files the benchmark
binaries wrote and prints each figure beside its target. A figure without a
target is shown for information (target "-")."""
import argparse
import json
import os
import statistics
import sys

MIB = 1 << 20


def load_runs(folder):
    """name -> entry, the median aggregate when repetitions ran, else the
    median of the plain runs of that name."""
    plain, medians = {}, {}
    for file in sorted(os.listdir(folder)):
        if not file.endswith(".json"):
            continue
        try:
            with open(os.path.join(folder, file)) as f:
                data = json.load(f)
        except (OSError, ValueError):
            continue
        for b in data.get("benchmarks", []):
            name = b.get("run_name", b["name"])
            if b.get("run_type") == "aggregate":
                if b.get("aggregate_name") == "median":
                    medians[name] = b
            elif not b.get("error_occurred"):
                plain.setdefault(name, []).append(b)
    runs = {}
    for name, entries in plain.items():
        runs[name] = entries[len(entries) // 2] if len(entries) % 2 else entries[0]
        if len(entries) > 1:
            merged = dict(entries[0])
            for key, value in entries[0].items():
                if isinstance(value, (int, float)) and not isinstance(value, bool):
                    merged[key] = statistics.median(e.get(key, value) for e in entries)
            runs[name] = merged
    runs.update(medians)
    return runs


def find(runs, prefix):
    for name, entry in runs.items():
        if name == prefix or name.startswith(prefix + "/"):
            return entry
    return None


def seconds(entry, clock="cpu_time"):
    """Single-thread comparisons use CPU time: on a machine shared with
    other work the wall time of either side grows with the load."""
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[entry.get("time_unit", "ns")]
    return entry[clock] * scale


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--md5", default="0", help="openssl speed -evp md5, 1000s of bytes/s (e.g. 570872.61k)")
    parser.add_argument("--load", default="")
    parser.add_argument("folder")
    parser.add_argument("failed", nargs="*")
    args = parser.parse_args()
    runs = load_runs(args.folder)
    md5 = float(args.md5.rstrip("k") or 0) * 1000
    rows = []

    def row(what, figure, target, met):
        rows.append((what, figure, target, "-" if met is None else ("yes" if met else "NO")))

    def ratio_row(what, numerator, denominator, limit, below=True, clock="cpu_time"):
        a, b = find(runs, numerator), find(runs, denominator)
        if not a or not b:
            row(what, "not run", "-", None)
            return
        r = seconds(a, clock) / seconds(b, clock)
        if limit is None:
            row(what, "%.2fx" % r, "-", None)
        else:
            row(what, "%.2fx" % r, ("<= %.2fx" if below else ">= %.2fx") % limit, r <= limit if below else r >= limit)

    # Delta engine against one core's MD5: the 550 and 500 MB/s on a
    # machine with 600 MiB/s of MD5, scaled to this machine.
    for scenario, what, mbps in ((0, "delta, no change", 550), (3, "delta, a byte in 1% of blocks", 500)):
        entry = find(runs, "DeltaGeneration/scenario:%d" % scenario)
        if not entry:
            row(what, "not run", "-", None)
            continue
        rate = entry["bytes_per_second"]
        need = mbps * 1e6 / (600 * MIB)
        if md5 > 0:
            row(what, "%.0f MB/s = %.2f x md5 (%.0f MB/s)" % (rate / 1e6, rate / md5, md5 / 1e6),
                ">= %.2f x md5 (%d MB/s at 600 MiB/s)" % (need, mbps), rate / md5 >= need)
        else:
            row(what, "%.0f MB/s" % (rate / 1e6), ">= %d MB/s" % mbps, rate >= mbps * 1e6)

    for text, keyed, what in ((1, 0, "text"), (0, 0, "random"), (1, 1, "text, keyed"), (0, 1, "random, keyed")):
        suffix = "/text:%d/keyed:%d" % (text, keyed)
        ratio_row("chunk manager AddBlock / compress2 (+AES-CTR) of 32 KiB blocks, " + what,
                  "BM_AddBlock_ChunkManager" + suffix, "BM_AddBlock_Floor" + suffix, 1.3)
    entry = find(runs, "BM_ReadBlockData_Cache")
    row("chunk manager ReadBlockData from the local cache (1 GiB)",
        "%.0f MB/s" % (entry["bytes_per_second"] / 1e6) if entry else "not run", "-", None)
    for threads in (1, 4, 8):
        entry = find(runs, "BM_UploadGiB_Swift/threads:%d" % threads)
        what = "chunk manager 1 GiB upload, %d thread%s / 4 curl PUTs" % (threads, "s" if threads > 1 else "")
        if entry and "ratio" in entry:
            row(what, "%.2fx (load %.1f)" % (entry["ratio"], entry.get("load1", -1)),
                "<= 1.30x" if threads == 4 else "-", entry["ratio"] <= 1.3 if threads == 4 else None)
            row(what.split(" /")[0] + ", peak memory growth",
                "%.1f MiB" % entry["peak_growth_MiB"], "near %.1f MiB" % entry["peak_bound_MiB"], None)
        else:
            row(what, "not run", "-", None)
    for kind, what in (("Upload", "upload (close, check, compress, PUT, 2 s, listing) / gzip | curl PUT"),
                       ("DownloadAndOpen", "download and open / curl GET | gunzip")):
        for mb in (50, 500):
            entry = find(runs, "BM_VaultDatabase%s/MB:%d" % (kind, mb))
            label = "vault database %d MB %s" % (mb, what)
            if entry and "ratio" in entry:
                row(label, "%.2fx (load %.1f)" % (entry["ratio"], entry.get("load1", -1)), "<= 1.50x",
                    entry["ratio"] <= 1.5)
            else:
                row(label, "not run", "<= 1.50x", None)
    entry = find(runs, "BM_CleanupOfTenThousandChunksWithThirtyPercentGarbage")
    if entry and "down_per_live" in entry:
        for key, what in (("down_per_live", "downloaded"), ("up_per_live", "uploaded")):
            row("cleanup of 10,000 chunks, 30 %% garbage: bytes %s / live bytes repacked" % what,
                "%.2fx (%.1f s, load %.1f)" % (entry[key], entry["cleanup_s"], entry.get("load1", -1)), "<= 1.05x",
                entry[key] <= 1.05)
        row("cleanup of 10,000 chunks: peak heap / resident growth", "%.1f / %.1f MiB" %
            (entry["heap_peak_MiB"], entry["rss_peak_MiB"]), "near %.1f MiB" % entry["old_plus_open_MiB"], None)
    else:
        row("cleanup of 10,000 chunks, 30 % garbage", "not run", "<= 1.05x", None)
    for name, what, key in (("BM_ChunkValidationStageOneOverTenThousandCleanupChunks", "memory store", "stage1_s"),
                            ("BM_ExistenceQueriesOnTheLocalStoreAgainstOneListing", "local S3", "queries_s")):
        entry = find(runs, name)
        label = "chunk validation stage 1 over 10,000 chunks / one listing (%s)" % what
        if entry and "ratio" in entry:
            row(label, "%.1fx (%.2f s, load %.1f)" % (entry["ratio"], entry[key], entry.get("load1", -1)), "-", None)
        else:
            row(label, "not run", "-", None)
    ratio_row("XML new document / expat (settings)", "BM_KXMLDoc_Settings", "BM_ExpatFloor_Settings", 3.0)
    ratio_row("XML reused document / expat (settings)", "BM_KXMLDocReused_Settings", "BM_ExpatFloor_Settings", 2.0)
    ratio_row("XML reused / new document (settings)", "BM_KXMLDocReused_Settings", "BM_KXMLDoc_Settings", 1.0)
    ratio_row("XML new document / expat (listing)", "BM_KXMLDoc_Listing", "BM_ExpatFloor_Listing", None)
    ratio_row("XML reused document / expat (listing)", "BM_KXMLDocReused_Listing", "BM_ExpatFloor_Listing", None)

    entry = find(runs, "BM_DeepCopy")
    if entry and "median_ms" in entry:
        row("settings deep copy, median", "%.2f ms" % entry["median_ms"], "<= 5 ms", entry["median_ms"] <= 5.0)
    else:
        row("settings deep copy, median", "not run", "<= 5 ms", None)

    ratio_row("InflateCStr / zlib uncompress", "BM_InflateCStr_10MB", "BM_ZlibUncompress_10MB", 1.2)
    ratio_row("InflateCStr / uncompress, fresh buffer", "BM_InflateCStr_10MB", "BM_ZlibUncompressFreshBuffer_10MB",
              None)

    ratio_row("pointer names: parse + attributes / string_view split", "BM_ParseAndDecodeAttributes",
              "BM_SplitWithStringView", 2.0)
    entry = find(runs, "BM_ParseAndDecodeAttributes")
    if entry and "heapCallsPerName" in entry:
        row("pointer names: heap calls per name", "%.3f" % entry["heapCallsPerName"], "0",
            entry["heapCallsPerName"] == 0)
    else:
        row("pointer names: heap calls per name", "not run", "0", None)

    entry = find(runs, "BM_ListLegacyDirectory")
    if entry and "ratio" in entry:
        row("legacy listing with attribute objects / bare listing", "%.2fx" % entry["ratio"], "<= 1.3x",
            entry["ratio"] <= 1.3)
    else:
        row("legacy listing with attribute objects / bare listing", "not run", "<= 1.3x", None)

    limiter = [e for n, e in runs.items() if n.startswith("LimiterAccuracy/")]
    if limiter:
        worst = max(e["error_pct"] for e in limiter)
        row("bandwidth limiter, worst over the setting", "%+.1f%%" % worst, "<= +5% (one slot)", worst <= 5.0)
    else:
        row("bandwidth limiter, worst over the setting", "not run", "<= +5% (one slot)", None)

    for what, name in (("S3 WriteFile / curl PUT, rate (ABAB pairs)", "BM_WriteFile1GiB_PairedWithCurl"),
                       ("S3 ReadFile / curl GET | md5sum, rate (ABAB pairs)", "BM_ReadFile1GiB_PairedWithCurl")):
        entry = find(runs, name)
        if entry and "ratio_median" in entry:
            pairs = sorted(k for k in entry if k.startswith("ratio_") and k != "ratio_median")
            detail = " ".join("%.2f" % entry[k] for k in pairs)
            row(what, "%.2fx (pairs: %s)" % (entry["ratio_median"], detail), "-", None)
        else:
            row(what, "not run", "-", None)

    ratio_row("HTTPS GET 1 GiB, curl time / client time", "BM_GetOneGiB_CurlCommand", "BM_GetOneGiB_Client", None,
              clock="real_time")
    ratio_row("HTTPS PUT 1 GiB, curl time / client time", "BM_PutOneGiB_CurlCommand", "BM_PutOneGiB_Client", None,
              clock="real_time")
    ratio_row("thread pool hand-over / mutex+condvar worker", "BM_PoolHandOverLatency", "BM_CvQueueHandOverLatency",
              None, clock="real_time")
    ratio_row("CStr shared copy / std::string byte copy", "BM_CStrCopyAssign", "BM_StdStringCopyAssign", None)
    ratio_row("consistency recording / bare sqlite3 inserts", "BM_ConsistencyDBRecord", "BM_BareSqliteRecord", 1.5)
    ratio_row("vault database FindBlockByHash / bare sqlite3 (10,000,000 blocks)", "BM_FindBlockByHash_BackupDB",
              "BM_FindBlockByHash_BareSqlite", 1.5)
    ratio_row("vault database CommitFile / bare sqlite3 (10,000,000 blocks)", "BM_CommitFile_BackupDB",
              "BM_CommitFile_BareSqlite", 1.5)
    entry = find(runs, "BM_DatabaseSizePerMillionVersions")
    if entry and "size_MB" in entry:
        row("vault database per 1,000,000 versions of 3 blocks, before / after VACUUM",
            "%.0f MB / %.0f MB" % (entry["size_MB"], entry["vacuumed_MB"]), "-", None)
    else:
        row("vault database per 1,000,000 versions of 3 blocks, before / after VACUUM", "not run", "-", None)
    ratio_row("converting 10,000 files / same requests direct (local S3)", "BM_Swift_Converter", "BM_Swift_Direct", 1.3,
              clock="real_time")
    ratio_row("converting 10,000 files / same requests direct (memory store)", "BM_Memory_Converter",
              "BM_Memory_Direct", None, clock="real_time")
    ratio_row("file snapshot stream / tar --acls --xattrs (1 GiB + 100,000 files)", "BM_SnapshotStreamTree",
              "BM_TarTreeIntoPipe", 1.2, clock="real_time")
    ratio_row("scan of 1,000,000 files with 4 patterns / find -printf (tmpfs)", "BM_ScanIntoSearchData",
              "BM_FindPrintfIntoPipe", 1.5, clock="real_time")
    entry = find(runs, "BM_ScanIntoSearchData")
    if entry and "rss_bytes_per_file" in entry:
        row("scan: resident bytes per collected file", "%.0f" % entry["rss_bytes_per_file"], "< 250",
            entry["rss_bytes_per_file"] < 250)
    ratio_row("sorting 1,000,000 scan records / std::sort by bytes", "BM_SortBackupFileCompare5", "BM_SortPlainPaths",
              3.0)
    ratio_row("mapping 10 disks through the drive worker / kd::fuse::Mount in a loop", "BM_MapThroughTheWorker",
              "BM_MountInALoop", 1.2, clock="real_time")
    ratio_row("unmapping 10 disks, ShutdownBuckets to the last mount gone / kd::fuse::Unmount in a loop",
              "BM_UnmapFromShutdownBuckets", "BM_UnmountInALoop", 1.2, clock="real_time")
    ratio_row("unmapping 10 disks through ShutdownDrives / kd::fuse::Unmount in a loop",
              "BM_UnmapFromShutdownDrives", "BM_UnmountInALoop", 1.2, clock="real_time")

    # scripts/run: the daemon's start to a listing mount against the test stack's mount.
    entry = find(runs, "BM_StackMount")
    if entry and "daemon_s" in entry:
        r = entry["daemon_s"] / seconds(entry, "real_time")
        row("scripts/run: daemon start to a usable mount / the test stack's mount of the same disk",
            "%.2fx (%.2f s, load %.1f)" % (r, entry["daemon_s"], entry.get("load", -1)), "<= 2.00x", r <= 2.0)
    else:
        row("scripts/run: daemon start to a usable mount / the test stack's mount of the same disk", "not run", "-",
            None)
    entry = find(runs, "BM_Start")
    if entry and "swift_s" in entry:
        row("scripts/run --background, build up to date", "%.1f s, Swift %.1f s (load %.1f)" %
            (seconds(entry, "real_time"), entry["swift_s"], entry.get("load", -1)), "-", None)
    for arg, tool in ((0, "the demo mount"), (1, "rclone mount")):
        entry = find(runs, "BM_CopyFiles4K/%d" % arg)
        if entry and "stored_s" in entry:
            row("1,000 files of 4 KiB copied into %s: return, last stored" % tool, "%.1f s, %.1f s (load %.1f)" %
                (entry["return_s"], entry["stored_s"], entry.get("load", -1)), "-", None)
    entries = (find(runs, "BM_CopyFiles4K/0"), find(runs, "BM_CopyLarge"))
    if all(entries) and "rss_idle_MiB" in entries[0] and "rss_large_MiB" in entries[1]:
        row("daemon resident set: idle, after 1,000 files, after 256 MiB", "%.1f, %.1f, %.1f MiB" %
            (entries[0]["rss_idle_MiB"], entries[0]["rss_files_MiB"], entries[1]["rss_large_MiB"]), "-", None)

    width = [max(len(r[i]) for r in rows + [("benchmark", "figure", "target", "met")]) for i in range(4)]
    print()
    print("Summary (load %s; single-thread ratios in CPU time, the delta engine, transfers and hand-overs in"
          " wall time)" % args.load)
    line = "  ".join(h.ljust(w) for h, w in zip(("benchmark", "figure", "target", "met"), width))
    print(line)
    print("-" * len(line))
    for r in rows:
        print("  ".join(c.ljust(w) for c, w in zip(r, width)))
    for name in args.failed:
        print("failed: %s" % name)
    return 1 if args.failed else 0


if __name__ == "__main__":
    sys.exit(main())
