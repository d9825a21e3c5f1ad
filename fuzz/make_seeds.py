#!/usr/bin/env python3
"""Writes the seed corpora of the harnesses (fuzz/corpus/<harness>/) from valid inputs: a stream
captured from the phone simulator, the GIF fixtures, and hand-made valid answers of adb, DNS-SD,
the virtual device and hosts. Run from the repository root:

    python3 fuzz/make_seeds.py build/plain/tools/phone-sim/phone-sim
"""
import os, shutil, socket, struct, subprocess, sys, time

root = os.path.dirname(os.path.abspath(__file__))
corpus = os.path.join(root, 'corpus')


def put(harness, name, data):
    d = os.path.join(corpus, harness)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), 'wb') as f:
        f.write(data)


def messages(data):
    out, i = [], 0
    while i + 4 <= len(data):
        w = struct.unpack_from('<I', data, i)[0]
        t, l = w >> 24, w & 0xFFFFFF
        if l < 4 or i + l > len(data):
            break
        out.append((t, data[i:i + l]))
        i += l
    return out


def capture(sim, extra, answer_offer=True, seconds=4.0):
    """What the simulator sends on its stream port to an engine that picks 96x64 H.264."""
    args = [sim, '--info-port', '-1', '--stream-port', '0', '--formats', '320x180@30,1280x720@30',
            '--width', '96', '--height', '64', '--frames', '6', '--gop', '3'] + extra
    p = subprocess.Popen(args, stdout=subprocess.PIPE, text=True)
    port = None
    for line in p.stdout:
        if line.startswith('stream-port'):
            port = int(line.split()[1])
        if line.startswith('ready'):
            break
    s = socket.create_connection(('127.0.0.1', port))
    s.settimeout(0.3)
    data, answered, end = b'', False, time.time() + seconds
    while time.time() < end:
        try:
            data += s.recv(65536)
        except socket.timeout:
            pass
        if answer_offer and not answered and any(t == 10 for t, _ in messages(data)):
            s.sendall(struct.pack('<IIIIIf', 0x0B000018, 1, 1, 96, 64, 30.0))
            answered = True
    s.close()
    p.terminate()
    p.wait()
    return data


def main():
    sim = sys.argv[1]
    shutil.rmtree(corpus, ignore_errors=True)
    reports = ['--send', 'intquada:1,2,3,4', '--send', 'floattriple:1.5,2,3,4', '--send', 'floatquad:1,2,3,4',
               '--send', 'intquadb:5,6,7,8', '--send', 'button:3,1', '--send', 'focusdistance:2,0.5',
               '--send', 'textlist:7:front/back', '--send', 'active', '--send', 'ping', '--send-delay', '0.2']
    stream = capture(sim, reports)
    challenge = capture(sim, ['--passcode-challenge', '0123456789abcdef', '--passcode', '1234'],
                        answer_offer=False, seconds=1.0)
    msgs = messages(stream) + messages(challenge)
    firsts = {}
    for t, m in msgs:
        firsts.setdefault(t, m)
    for t, m in firsts.items():
        put('messages', 'type-%d' % t, m)
        put('dispatcher', 'type-%d' % t, m)
        put('engine', 'type-%d' % t, m)
    put('dispatcher', 'stream', stream)
    put('engine', 'stream', stream)
    put('engine', 'stop', stream + struct.pack('<I', 0x02000004))
    for harness in ('tcp_stream', 'usbmux_stream'):
        put(harness, 'stream', b'\x07' + stream)
        put(harness, 'announcement', b'\x01' + firsts[1])
    video = b''.join(m for t, m in msgs if t == 8)
    audio = b''.join(m for t, m in msgs if t == 7)
    put('video_packets', 'h264', video)
    put('audio_packets', 'opus', audio)
    put('multicast', 'announcement', b'\x00' + firsts[1])

    gifs = os.path.join(root, '..', 'tests', 'gif', 'fixtures')
    for name in sorted(os.listdir(gifs)):
        if name.endswith('.gif') and os.path.getsize(os.path.join(gifs, name)) < 20000:
            put('gif', name, open(os.path.join(gifs, name), 'rb').read())

    adb = {
        'one': b'List of devices attached\nR58M123ABC\tdevice\n\n',
        'crlf': b'List of devices attached\r\nR58M123ABC\tdevice\r\nemulator-5554\tdevice\r\n\r\n',
        'states': b'* daemon started successfully\nList of devices attached\nA1\tunauthorized\nB2\toffline\n'
                  b'198.51.100.7:5555\tdevice\nC3 \tdevice\n',
    }
    for k, v in adb.items():
        put('adb_output', k, v)

    for k, v in {'instance': b'0123456789abcdef0123456789ABCDEF Kitchen',
                 'full': b'0123456789abcdef0123456789ABCDEF\\032Kitchen._tovekwebcam._tcp.local.',
                 'short': b'12345'}.items():
        put('dnssd_names', k, v)

    def text(s):
        b = s.encode()
        return bytes([len(b)]) + b
    inst = '0123456789abcdef0123456789abcdef Kitchen'
    full = '0123456789abcdef0123456789abcdef\\032Kitchen._tovekwebcam._tcp.local.'
    browse = bytes([0, 0, 0x20]) + text(inst)
    resolve = bytes([1, 0, 0x20]) + text(full) + text('phone.local.') + b'\x12\x5b'
    put('bonjour', 'address-lookup', b'\x01' + browse + resolve + bytes([2, 0, 0x20, 0, 198, 51, 100, 2] + [0] * 12))
    put('bonjour', 'record-queries', b'\x00' + browse + resolve + bytes([2, 0, 0x20]) + text('\xc6\x33\x64\x02'[:0]) +
        bytes([2, 0, 0x20, 4, 198, 51, 100, 2]))
    put('avahi', 'found-v4', bytes([0, 0, 1]) + text(inst) + b'\x00' +
        bytes([1, 0, 0]) + text(inst) + bytes([1, 198, 51, 100, 2] + [0] * 12) + b'\x5b\x12\x00')
    put('avahi', 'found-v6', bytes([0, 0, 2]) + text(inst) + b'\x00' +
        bytes([1, 0, 0]) + text(inst) + bytes([2, 0xfe, 0x80] + [0] * 13) + b'\x5b\x12\x00')

    def wish(active, w, h, rate, index, offered):
        b = bytes([active]) + struct.pack('<iifi', w, h, rate, index)
        return b + b''.join(struct.pack('<IIf', *f) for f in offered)
    offered = [(640, 360, 30.0), (1280, 720, 30.0), (1920, 1080, 30.0), (1280, 720, 60.0), (720, 1280, 30.0)]
    put('format_choice', 'automatic', wish(3, 1280, 720, 30.0, 0, offered))
    put('format_choice', 'fixed', wish(0, 640, -360, 29.97, 4, offered))

    for k, v in {'v4': b'192.0.2.5', 'v4port': b'192.0.2.5:4699', 'v6': b'[2001:db8::5]:4699',
                 'v6bare': b'::1', 'idtext': b'-123456789', 'passcode': b'1234'}.items():
        put('host_texts', k, v)

    def reply(words, ok=1):
        b = b''.join(struct.pack('<i', w) for w in words)
        return bytes([ok, len(b)]) + b
    mic = reply([1])
    status = reply([100, 640, 360, 1, 0, 333333, 0, 0])
    frame = reply([640, 360, 1, 0, 333333, 5, 1])
    put('vdev_replies', 'device-path', bytes([0x02]) + bytes(24) + mic + status + (frame + status + reply([0, 48000])) * 6)
    put('vdev_replies', 'protocol-2', bytes([0x00]) + bytes(24) + mic + reply([2, 1280, 720, 0, 0, 0, 0, 0]) +
        (reply([1280, 720, 1, 0, 0, 0, 0]) + reply([2, 1280, 720, 0, 0, 0, 0, 0])) * 6)
    section = struct.pack('<iifiii', 1280, 720, 30.0, 1, 1, 3)
    put('vdev_replies', 'section', bytes([0x19]) + section + mic * 8)

    for k, (sw, sh, w, h, layout) in {'letterbox-bgr': (192, 108, 640, 480, 0), 'pillar-yuy2': (72, 128, 1280, 720, 1),
                                      'i420': (128, 72, 640, 480, 2), 'argb-bottom-up': (128, 72, 640, 360 | 0x8000, 3),
                                      'odd-yuy2': (128, 72, 321, 240, 1)}.items():
        put('frame_sink', k, bytes([sw - 1, sh - 1]) + struct.pack('<HH', w, h) + bytes([layout]))

    devices_seeds()


def devices_seeds():
    """The device daemon's picture copy and PipeWire side: no capture needed."""
    def copy(w, h, layout, mode=0, src=0, cap=0, planes=b''):
        # layout byte: the layout + 1 (0 is no layout); a negative height is bottom-up.
        return struct.pack('<HhBBhi', w, h, layout + 1, mode, src, cap) + planes
    put('picture_copy', 'yuy2-640x360', copy(640, 360, 1))
    put('picture_copy', 'bgr-odd-bottom-up', copy(641, -361, 0))
    put('picture_copy', 'i420-854x480', copy(854, 480, 2))
    put('picture_copy', 'argb-engine-layout', copy(64, 36, 3, mode=1))
    put('picture_copy', 'i420-short-source', copy(642, 362, 2, src=-1))
    put('picture_copy', 'own-strides', copy(3, 2, 0, mode=2, planes=struct.pack('<I', 24) + struct.pack('<IIH', 12, 0, 2)))

    RECT, FRAC, ID = 3, 4, 2  # index into the harness's key list: size, framerate, format
    def item(key, values, choice=0, kind_bits=0):
        body = b''
        for v in values:
            body += b''.join(struct.pack('<I', x) for x in v)
        return bytes([key, choice | kind_bits, len(values)]) + body
    def fmt(video_format, w, h, num, den, extra=b''):
        return (bytes([0, 1]) + item(0, [(2,)]) + item(1, [(1,)]) + item(ID, [(video_format,)]) +
                item(RECT, [(w, h)]) + item(FRAC, [(num, den)]) + extra)
    shape = bytes([1, 0])  # a whole buffer
    put('pipewire_params', 'format-yuy2-640x360', fmt(4, 640, 360, 30, 1) + shape)
    put('pipewire_params', 'format-i420-odd', fmt(2, 641, 361, 25, 1) + shape)
    put('pipewire_params', 'format-bgr-short-buffer', fmt(16, 64, 36, 30, 1) + bytes([0]) + struct.pack('<I', 100) + b'\0')
    put('pipewire_params', 'format-size-range', fmt(4, 640, 360, 30, 1, item(RECT, [(640, 360), (2, 2), (3840, 2160)], 1)))
    put('pipewire_params', 'format-huge', fmt(4, 0xFFFFFFFF, 0xFFFFFFFF, 30, 0))
    put('pipewire_params', 'format-no-size', bytes([0, 1]) + item(0, [(2,)]) + item(1, [(1,)]) + item(ID, [(4,)]))
    put('pipewire_params', 'offer-yuy2', bytes([1, 2]) + struct.pack('<f', 30.0) + bytes([1, 2]) +
        struct.pack('<IIII', 1080, 1920, 641, 361) + struct.pack('<HHH', 1280, 720, 4000))
    put('pipewire_params', 'offer-argb-small-room', bytes([1, 4]) + struct.pack('<f', 60.0) + bytes([1, 0]) +
        struct.pack('<HHH', 3840, 2160, 100))
    put('pipewire_params', 'sound', bytes([2]) + struct.pack('<HHIB', 1920, 1920, 480, 0))


main()
