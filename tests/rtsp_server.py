#!/usr/bin/python3
"""An RTSP server for the tests, over GStreamer's RTSP server library.

Serves rtsp://127.0.0.1:PORT/test: a live test pattern encoded as H.264, or a
clip's H.264 stream as it is, to any number of clients, on loopback only.
Prints "listening PORT" once it accepts connections.  With --sent it prints
one line per access unit that leaves the payloader, "sent N SECONDS" with
CLOCK_MONOTONIC seconds, for latency measurements; the network sinks then
send at once instead of waiting on the pipeline clock, so that time is the
time the packet goes out.
"""

import argparse
import signal
import sys
import time

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtspServer  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--pattern", default="smpte", help="videotestsrc pattern")
    parser.add_argument("--size", default="160x120")
    parser.add_argument("--rate", type=int, default=25)
    parser.add_argument("--clip", help="an MP4 or Matroska file holding H.264, sent as it is")
    parser.add_argument("--sent", action="store_true", help="print each access unit's send time")
    args = parser.parse_args()

    Gst.init(None)
    width, height = args.size.split("x")
    if args.clip:
        demux = "qtdemux" if args.clip.endswith((".mp4", ".mov")) else "matroskademux"
        launch = (
            f'( filesrc location="{args.clip}" ! {demux} ! queue ! '
            "rtph264pay name=pay0 pt=96 config-interval=-1 )"
        )
    else:
        launch = (
            f"( videotestsrc is-live=true pattern={args.pattern} ! "
            f"video/x-raw,width={width},height={height},framerate={args.rate}/1 ! "
            f"x264enc tune=zerolatency speed-preset=ultrafast key-int-max={args.rate} "
            "threads=1 ! rtph264pay name=pay0 pt=96 config-interval=-1 )"
        )

    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch(launch)
    # Each client its own pipeline, started at its PLAY: its first access
    # unit is the first the server sends it.
    factory.set_shared(False)
    if args.sent:
        factory.connect("media-configure", lambda f, media: watch_sends(media))

    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service(str(args.port))
    server.get_mount_points().add_factory("/test", factory)
    if server.attach(None) == 0:
        print(f"cannot listen on 127.0.0.1:{args.port}", file=sys.stderr)
        return 1

    loop = GLib.MainLoop()
    for sig in (signal.SIGINT, signal.SIGTERM):
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, sig, loop.quit)
    print(f"listening {args.port}", flush=True)
    loop.run()
    return 0


def watch_sends(media):
    pipeline = media.get_element()
    payloader = pipeline.get_by_name("pay0")
    count = [0]

    def on_buffer(pad, info):
        buf = info.get_buffer()
        # The RTP packet that ends an access unit carries the marker bit.
        if buf.get_flags() & Gst.BufferFlags.MARKER:
            print(f"sent {count[0]} {time.monotonic():.6f}", flush=True)
            count[0] += 1
        return Gst.PadProbeReturn.OK

    def on_buffer_list(pad, info):
        for i in range(info.get_buffer_list().length()):
            buf = info.get_buffer_list().get(i)
            if buf.get_flags() & Gst.BufferFlags.MARKER:
                print(f"sent {count[0]} {time.monotonic():.6f}", flush=True)
                count[0] += 1
        return Gst.PadProbeReturn.OK

    pad = payloader.get_static_pad("src")
    pad.add_probe(Gst.PadProbeType.BUFFER, on_buffer)
    pad.add_probe(Gst.PadProbeType.BUFFER_LIST, on_buffer_list)

    def unsync(element):
        if element.find_property("sync") is not None and element.find_property("async"):
            element.set_property("sync", False)

    media.connect("new-stream", lambda m, stream: None)
    # The network sinks are made when the media is prepared.
    media.connect("prepared", lambda m: iterate_sinks(m.get_element(), unsync))


def iterate_sinks(bin_, visit):
    it = bin_.iterate_recurse()
    while True:
        ok, element = it.next()
        if ok != Gst.IteratorResult.OK:
            break
        visit(element)


if __name__ == "__main__":
    sys.exit(main())
