#!/usr/bin/env python3
"""Writes the seed corpora of the matchmaking fuzz targets (valid exchanges
and a few near-valid ones) into fuzz/corpus/<target>/:
  python3 fuzz/support/make_matchmaking_seeds.py
The framing is the service's (platform/matchmaking/service_message.h); the
record lists are those of fuzz/support/fuzz_records.h."""

import os
import struct

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "corpus")

# Message kinds (platform/matchmaking/service_protocol.h).
CHALLENGE, DROPPED, ROSTER, ROOM_EVENT = 1, 2, 3, 4
TITLE, CONNECT, RETRY_NICK, LOGIN, CHANGE_NICK = 10, 11, 12, 13, 14
VALID_EMAIL, USER_NICKS, PROFILE_SEARCH, NEW_USER, SUGGEST_UNIQUE, PROFILE_INFO, TRACK_USAGE = range(20, 27)
LIST_GAMES, GAME_KEYS, NAT_COOKIE, STOP_LISTING = 30, 31, 32, 33
NICK_ERROR, CONNECT_RESULT, RESULT, GAME, LISTING_PASS, GAME_GONE = range(40, 46)
JOIN_ROOM, CREATE_STAGING, LEAVE_ROOM, ROOM_MESSAGE, PLAYER_MESSAGE = range(50, 55)
SET_READY, SET_ROOM_NAME, KICK, GROUP_LIST, START_GAME = range(55, 60)


def message(kind, request, *fields):
    body = struct.pack("<BIH", kind, request, len(fields))
    for field in fields:
        data = field.encode() if isinstance(field, str) else field
        body += struct.pack("<H", len(data)) + data
    return struct.pack("<I", len(body)) + body


def record(selector, data):
    data = data.encode() if isinstance(data, str) else data
    return struct.pack("<BH", selector, len(data)) + data


def write(target, name, data):
    folder = os.path.join(ROOT, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as out:
        out.write(data)


def read(target, name):
    with open(os.path.join(ROOT, target, name), "rb") as f:
        return f.read()


def service_session():
    t = "service_session"
    # Two players meet in the title room, one makes a staging room for a
    # hosted game, the other joins it; ready, rename, kick, start, listing.
    write(t, "rooms.bin", b"".join([
        record(0, message(CONNECT, 1, "Ann")),
        record(1, message(CONNECT, 1, "Bob")),
        record(0, message(JOIN_ROOM, 2, "0", "0", "")),
        record(1, message(JOIN_ROOM, 2, "0", "0", "")),
        record(0, message(ROOM_MESSAGE, 3, "0", "hello")),
        record(1, message(PLAYER_MESSAGE, 3, "Ann", "hi")),
        record(0, message(CREATE_STAGING, 4, "Ann's game", "4", "", "4000")),
        record(1, message(JOIN_ROOM, 4, "2", "1", "")),
        record(1, message(SET_READY, 5, "1")),
        record(0, message(SET_ROOM_NAME, 5, "Renamed")),
        record(0, message(START_GAME, 6, "go")),
        record(0, message(KICK, 7, "2", "Bob", "bye")),
        record(1, message(LEAVE_ROOM, 6, "0", "later")),
        record(2, message(CONNECT, 1, "Cid")),
        record(2, message(LIST_GAMES, 2, "", "hostname", "mapname")),
        record(2, message(GAME_KEYS, 3, "1")),
        record(2, message(NAT_COOKIE, 4, "1", "77")),
        record(2, message(STOP_LISTING, 5)),
        record(2, message(GROUP_LIST, 6)),
        record(2, message(JOIN_ROOM, 7, "1", "7", "")),
        record(2, message(CHANGE_NICK, 8, "Dee")),
        record(0x80, b""),
    ]))
    # Accounts: a login, the presence requests, a new user.
    write(t, "accounts.bin", b"".join([
        record(0, message(LOGIN, 1, "0", "ann@example.com", "Ann", "ann1", "pw")),
        record(1, message(LOGIN, 1, "0", "ann@example.com", "Ann", "ann1", "wrong")),
        record(1, message(VALID_EMAIL, 2, "ann@example.com")),
        record(1, message(USER_NICKS, 3, "ann@example.com", "pw")),
        record(1, message(PROFILE_SEARCH, 4, "Ann")),
        record(1, message(NEW_USER, 5, "Eve", "eve1", "eve@example.com", "pw2")),
        record(1, message(NEW_USER, 6, "Eve", "eve1", "eve@example.com", "pw2")),
        record(1, message(SUGGEST_UNIQUE, 7, "ann")),
        record(1, message(PROFILE_INFO, 8, "1801", "de")),
        record(1, message(TRACK_USAGE, 9, "1", "1.0")),
    ]))
    # Nick errors and a retry; two sessions wanting one nick.
    write(t, "nick_errors.bin", b"".join([
        record(0, message(CONNECT, 1, "!!")),
        record(0, message(RETRY_NICK, 1, "Ann")),
        record(1, message(CONNECT, 1, "Ann")),
        record(1, message(RETRY_NICK, 1, "Ann2")),
    ]))
    # The untitled session: a wrong title, then what follows it.
    write(t, "bad_title.bin", b"".join([
        record(3, message(TITLE, 0, "vornsheld", "00")),
        record(3, message(CONNECT, 1, "Ann")),
    ]))
    # Near-valid streams: an unknown kind, a frame cut in two, a frame too
    # long for the service, a lost connection in a staging room.
    write(t, "broken.bin", b"".join([
        record(0, message(99, 1)),
        record(1, message(CONNECT, 1, "Bob")[:7]),
        record(1, message(CONNECT, 1, "Bob")[7:]),
        record(2, struct.pack("<I", 0x7FFFFFFF) + b"\x0b"),
    ]))
    write(t, "lost_host.bin", b"".join([
        record(0, message(CONNECT, 1, "Ann")),
        record(1, message(CONNECT, 1, "Bob")),
        record(0, message(CREATE_STAGING, 2, "g", "2", "pw", "4000")),
        record(1, message(JOIN_ROOM, 2, "2", "1", "bad")),
        record(1, message(JOIN_ROOM, 3, "2", "1", "pw")),
        record(0x80, message(SET_READY, 3, "1")),
        record(1, message(SET_READY, 4, "1")),
    ]))


def service_web_request():
    t = "service_web_request"
    requests = {
        "enc.bin": b"\x07GET /password/Enc.aspx?cry=1&cod=1 HTTP/1.1\r\nHost: 127.0.0.3\r\n\r\n",
        "send.bin": b"\xffGET /password/Send.aspx?template=forgot&email=YW5u&cv=1a2b HTTP/1.1\r\n\r\n",
        "post.bin": b"\x00POST /password/Enc.aspx HTTP/1.1\r\n\r\n",
        "not_found.bin": b"\x10GET /index.html HTTP/1.1\r\n\r\n",
        "odd_query.bin": b"\x03GET /password/Enc.aspx?&&cry&=1&cod==2 HTTP/1.1\r\n\r\n",
        "unfinished.bin": b"\x40GET /password/Enc.aspx HTTP/1.1\r\nHost: x\r\n",
        "long_header.bin": b"\xffGET / HTTP/1.1\r\nX: " + b"a" * 9000,
    }
    for name, data in requests.items():
        write(t, name, data)


def service_control():
    t = "service_control"
    lines = [
        "availability 2", "availability silent", "account bob@example.com pw Bob bob1",
        "nick_error 1 Ann9", "connect_failure 2", "new_user_code 516", "hold on", "hold off",
        "clients", "sessions", "accounts", "held", "mails", "games", "add_games 3", "game_key 1 hostname",
        "game_nat 1 10.0.0.9:4000 direct", "game_nat 2 none indirect", "game_ping 1 40",
        "report_error 3 no such game", "profile_infos", "usages", "group 7 Lobby room", "join_result 4",
        "nat_failure 1", "bogus", "",
    ]
    write(t, "commands.bin", record(0, "\n".join(lines) + "\n"))
    # Commands about players in rooms, and held requests.
    write(t, "players.bin", b"".join([
        record(1, message(CONNECT, 1, "Ann")),
        record(2, message(CONNECT, 1, "Bob")),
        record(1, message(JOIN_ROOM, 2, "0", "0", "")),
        record(2, message(JOIN_ROOM, 2, "0", "0", "")),
        record(0, "ping Ann 30\ncross_ping Ann Bob 12\nutm Ann 0 CMD a b\nroom_key Ann 0 k v\n"
                  "room_mode Ann 0\nplayer_utm Ann Bob CMD x\nglobal_key Ann k v w\n"),
        record(0, "hold on\n"),
        record(3, message(CONNECT, 1, "Cid")),
        record(0, "held\nhold off\n"),
        record(0, "drop Bob bye now\ncut all\n"),
    ]))
    # A client's text with line breaks, then the command that echoes it.
    write(t, "answer_line_break.bin", record(1, message(PROFILE_INFO, 1, "1801", "de\nok injected")) +
          record(0, "profile_infos\n"))
    write(t, "pieces.bin", record(0, "clie") + record(0, "nts\r\nsess") + record(0, "ions\n"))
    write(t, "endless_line.bin", record(0, "x" * 5000))


def service_probe():
    t = "service_probe"
    probe = b"pelm-mm probe vornsheld"
    heartbeat = read("matchmaking_report", "heartbeat.bin")
    nat_init = read("nat_datagram", "init.bin")
    write(t, "probes.bin", record(0, probe) + record(1 | 4, probe) + record(2 | 8, probe) + record(3 | 12, probe) +
          record(0, b"pelm-mm probe") + record(0, b"hello"))
    write(t, "heartbeats.bin", record(0x80, heartbeat) + record(0x81, heartbeat) + record(0x80, b"\xfe\xfd"))
    write(t, "nat.bin", record(0, nat_init) + record(1, nat_init) + record(0x82, read("nat_datagram", "connect.bin")))
    for name in ("error.bin", "nat_request.bin", "public_address.bin", "field_past_end.bin"):
        write(t, "report_" + name, record(0x80, read("matchmaking_report", name)))


def service_replies():
    t = "service_replies"
    nonce = "0123456789abcdef0123456789abcdef"
    chat = b"".join([
        message(CHALLENGE, 0, nonce),
        message(NICK_ERROR, 1, "1", "Ann", "Ann1", "Ann2"),
        message(CONNECT_RESULT, 1, "0", "Ann2", "10.0.0.5"),
        message(ROSTER, 0, "1", "Lobby", "Ann2", "0", "-1", "Bob", "16", "40"),
        message(ROOM_EVENT, 0, "1", "message", "Bob", "hello"),
        message(ROOM_EVENT, 0, "1", "ping", "Bob", "40"),
        message(ROOM_EVENT, 0, "1", "kicked", "Bob", "bye"),
        message(GAME, 2, "3", "Game", "10.0.0.9", "4000", "192.168.0.9", "4000", "1", "0", "30", "Host", "north"),
        message(LISTING_PASS, 2, "0", "10.0.0.5"),
        message(GAME_GONE, 2, "3"),
        message(RESULT, 3, "0", "hostname", "Game", "mapname", "north"),
        message(RESULT, 4, "0"),
        message(RESULT, 5, "5"),
        message(RESULT, 6, "0", "7", "Lobby", "8", "Other"),
        message(RESULT, 7, "0", "Bea"),
        message(RESULT, 2, "0"),
    ])
    presence = b"".join([
        message(CHALLENGE, 0, nonce),
        message(RESULT, 1, "0", "1"),
        message(RESULT, 2, "0", "Ann", "=ann1", "Bob", "-"),
        message(RESULT, 3, "0", "account-1"),
        message(RESULT, 4, "516"),
        message(RESULT, 5, "0", "ann2", "ann3"),
    ])
    write(t, "session.bin", record(0x80, chat) + record(0x81, presence))
    # The same in small pieces, thinking between some.
    pieces = b""
    for at in range(0, len(chat), 23):
        pieces += record(0x80 if at % 2 else 0, chat[at:at + 23])
    write(t, "pieces.bin", pieces)
    write(t, "dropped.bin", record(0, message(CHALLENGE, 0, nonce) + message(DROPPED, 0, "kicked")) +
          record(0x81, message(CHALLENGE, 0, nonce) + message(RESULT, 1, "0", "1")) + record(0x80, b""))
    write(t, "bad_frame.bin", record(0x80, message(CHALLENGE, 0, nonce) + struct.pack("<I", 0x7FFFFFFF)) +
          record(0x81, b"\x05\x00\x00\x00\x2a\x01\x00\x00\x00"))
    write(t, "failed_connect.bin", record(0x80, message(CHALLENGE, 0, nonce) + message(CONNECT_RESULT, 1, "2")))


def service_stream():
    t = "service_stream"
    stream = b"".join([
        message(CHALLENGE, 0, "00112233445566778899aabbccddeeff"),
        message(NICK_ERROR, 1, "2", "Ann", "Ann_"),
        message(CONNECT_RESULT, 1, "0", "Ann_", "10.0.0.5"),
        message(ROOM_EVENT, 0, "0", "message", "Bob", "hi"),
        message(GAME, 2, "1", "g"),
        message(RESULT, 2, "0"),
        message(RESULT, 3, "0"),
        message(RESULT, 9, "0"),
        message(DROPPED, 0, "maintenance"),
    ])
    write(t, "whole.bin", b"\xff" + stream)
    write(t, "pieces.bin", b"\x04" + stream)
    write(t, "bytes.bin", b"\x00" + stream[:60])
    write(t, "bad_length.bin", b"\x10" + message(CHALLENGE, 0, "ab") + struct.pack("<I", 0x00100000) + b"\x2a")
    write(t, "news_before_challenge.bin", b"\x20" + message(RESULT, 1, "0") + message(ROSTER, 0, "0", "t"))


def password_reminder():
    t = "password_reminder"
    xxtea_base64 = 1 << 1 | 1 << 4
    write(t, "enc_send.bin", bytes([xxtea_base64]) + record(0, "OK 1a2b 1 1 0123456789abcdef\r\n") +
          record(0, "sent"))
    write(t, "plain.bin", bytes([0]) + record(0, "OK . 0 0") + record(0, "sent\r\n"))
    write(t, "hardwired.bin", bytes([1 | xxtea_base64]) + record(0, "sent"))
    write(t, "not_found.bin", bytes([xxtea_base64]) + record(11, ""))
    write(t, "refused.bin", bytes([xxtea_base64]) + record(0, "OK 1a2b 1 1 k") + record(0, "error: no\r\nmore"))
    write(t, "short.bin", bytes([xxtea_base64]) + record(0, "OK 1a2b 1"))
    write(t, "bad_methods.bin", bytes([xxtea_base64]) + record(0, "OK cv 5 7 key") + record(0, "sent"))
    write(t, "zero_byte.bin", bytes([xxtea_base64]) + record(0, b"OK 1a2b 1 1 key\x00tail") +
          record(0, b"s" * 70))


def availability_answer():
    t = "availability_answer"
    for digit in "1234":
        write(t, "answer_" + digit + ".bin", ("pelm-mm available " + digit).encode())
    write(t, "long.bin", b"pelm-mm available 12")
    write(t, "probe.bin", b"pelm-mm probe vornsheld")
    write(t, "empty.bin", b"")


if __name__ == "__main__":
    service_session()
    service_web_request()
    service_control()
    service_probe()
    service_replies()
    service_stream()
    password_reminder()
    availability_answer()
