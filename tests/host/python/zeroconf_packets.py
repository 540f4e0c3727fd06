"""An independent mDNS implementation's view of packets, for the codec's interop tests.

    zeroconf_packets.py write       prints, per packet it builds: "packet HEX" and then the
                                    lines that describe it
    zeroconf_packets.py read HEX... prints, per packet given, "packet" and the lines that
                                    describe what it decoded

Both directions describe a packet the same way as the C++ test does (one line per question and
record, in packet order, names in lower case), so each side checks the other's bytes.
"""
import sys

from zeroconf import (DNSAddress, DNSIncoming, DNSNsec, DNSOutgoing, DNSPointer,
                      DNSQuestion, DNSService, DNSText)

CLASS_IN = 1
CLASS_UNIQUE = 0x8000
FLAGS_QUERY = 0x0000
FLAGS_RESPONSE = 0x8400  # response, authoritative
TYPE_A, TYPE_PTR, TYPE_TXT, TYPE_AAAA, TYPE_SRV, TYPE_NSEC = 1, 12, 16, 28, 33, 47

SERVICE = "_pavlet._tcp.local."
INSTANCE = "Desk One." + SERVICE
LONG_INSTANCE = ("x" * 63) + "." + SERVICE
HOST = "pavlet.local."


def txt(*entries):
    out = b""
    for e in entries:
        out += bytes([len(e)]) + e
    return out


def lower(name):
    return name.lower()


def describe_question(q):
    return "question %s %d %d %s" % (lower(q.name), q.type, q.class_,
                                      "qu" if q.unicast else "qm")


def describe_record(r):
    head = "record %s %d %d %s %d" % (lower(r.name), r.type, r.class_,
                                      "flush" if r.unique else "shared", r.ttl)
    if isinstance(r, DNSPointer):
        return head + " " + lower(r.alias)
    if isinstance(r, DNSService):
        return head + " %d %d %d %s" % (r.priority, r.weight, r.port, lower(r.server))
    if isinstance(r, DNSText):
        strings, i = [], 0
        while i < len(r.text):
            n = r.text[i]
            strings.append(r.text[i + 1:i + 1 + n].hex())
            i += 1 + n
        return head + " " + ",".join(strings)
    if isinstance(r, DNSAddress) and r.type == TYPE_A:
        return head + " " + ".".join(str(b) for b in r.address)
    return None  # kinds the host's codec steps over


def describe(questions, records):
    lines = [describe_question(q) for q in questions]
    lines += [d for d in (describe_record(r) for r in records) if d is not None]
    return lines


def built_packets():
    # A browser's query with a question for unicast answers and a known answer.
    q = DNSOutgoing(FLAGS_QUERY, multicast=True)
    q.add_question(DNSQuestion(SERVICE, TYPE_PTR, CLASS_IN))
    qu = DNSQuestion(INSTANCE, TYPE_SRV, CLASS_IN)
    qu.unicast = True
    q.add_question(qu)
    known = DNSPointer(SERVICE, TYPE_PTR, CLASS_IN, 4500, INSTANCE)
    q.add_answer_at_time(known, 0)
    yield q, [q.questions[0], qu], [known]

    # A full answer: shared PTR, unique SRV/TXT/A, an AAAA and an NSEC the codec steps over.
    r = DNSOutgoing(FLAGS_RESPONSE, multicast=True)
    recs = [
        DNSPointer(SERVICE, TYPE_PTR, CLASS_IN, 4500, INSTANCE),
        DNSService(INSTANCE, TYPE_SRV, CLASS_IN | CLASS_UNIQUE, 120, 0, 0, 3883, HOST),
        DNSText(INSTANCE, TYPE_TXT, CLASS_IN | CLASS_UNIQUE, 4500,
                txt(b"ver=1.6.5", b"ws=8080", b"host=Desk", b"flag", b"bin=\xff\x00")),
        DNSAddress(HOST, TYPE_AAAA, CLASS_IN | CLASS_UNIQUE, 120, bytes(15) + b"\x01"),
        DNSAddress(HOST, TYPE_A, CLASS_IN | CLASS_UNIQUE, 120, bytes([198, 51, 100, 7])),
        DNSNsec(HOST, TYPE_NSEC, CLASS_IN | CLASS_UNIQUE, 120, HOST, [TYPE_A]),
        DNSAddress(HOST, TYPE_A, CLASS_IN | CLASS_UNIQUE, 120, bytes([10, 0, 0, 2])),
    ]
    r.add_answer_at_time(recs[0], 0)
    for rec in recs[1:]:
        r.add_additional_answer(rec)
    yield r, [], recs

    # A goodbye: every record with TTL 0; a label of 63 bytes.
    g = DNSOutgoing(FLAGS_RESPONSE, multicast=True)
    recs = [
        DNSPointer(SERVICE, TYPE_PTR, CLASS_IN, 0, LONG_INSTANCE),
        DNSService(LONG_INSTANCE, TYPE_SRV, CLASS_IN | CLASS_UNIQUE, 0, 1, 2, 65535, HOST),
        DNSText(LONG_INSTANCE, TYPE_TXT, CLASS_IN | CLASS_UNIQUE, 0, b"\x00"),
    ]
    for rec in recs:
        g.add_answer_at_time(rec, 0)
    yield g, [], recs


def write():
    for out, questions, records in built_packets():
        packets = out.packets()
        assert len(packets) == 1
        print("packet " + packets[0].hex())
        print("flags %d" % out.flags)
        for line in describe(questions, records):
            print(line)


def read():
    for packet in sys.argv[2:]:
        incoming = DNSIncoming(bytes.fromhex(packet))
        print("packet")
        if not incoming.valid:
            print("invalid")
            continue
        print("flags %d" % incoming.flags)
        answers = incoming.answers
        if callable(answers):  # a method in later versions
            answers = answers()
        for d in describe(incoming.questions, answers):
            print(d)


if __name__ == "__main__":
    {"write": write, "read": read}[sys.argv[1]]()
