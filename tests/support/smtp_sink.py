"""Handler for the aiosmtpd sink of the mail tests.

    /usr/bin/python3 -m aiosmtpd -n -l 127.0.0.1:PORT -c smtp_sink.Saver OUT

Appends one JSON line per received message to OUT: the envelope, the
decoded headers, the header names in order, the MIME type and the decoded
text and HTML parts (line ends as line feeds), and whether TLS was on.
"""
import email
import json
from email import policy


class Saver:
    def __init__(self, path):
        self.path = path

    @classmethod
    def from_cli(cls, parser, *args):
        if len(args) != 1:
            parser.error("smtp_sink.Saver takes the output path")
        return cls(args[0])

    async def handle_DATA(self, server, session, envelope):
        msg = email.message_from_bytes(envelope.content, policy=policy.default)
        parts = {}
        for part in msg.walk():
            kind = part.get_content_type()
            if kind in ("text/plain", "text/html") and kind not in parts:
                parts[kind] = {
                    "charset": part.get_content_charset(),
                    "body": part.get_content().replace("\r\n", "\n"),
                }
        record = {
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "subject": str(msg["Subject"]),
            "subject_count": len(msg.get_all("Subject") or []),
            "from": str(msg["From"]),
            "to": str(msg["To"]),
            "header_names": [name.lower() for name in msg.keys()],
            "content_type": msg.get_content_type(),
            "parts": [p.get_content_type() for p in msg.iter_parts()] if msg.is_multipart() else [],
            "text": parts.get("text/plain"),
            "html": parts.get("text/html"),
            "tls": session.ssl is not None
            or server.transport.get_extra_info("ssl_object") is not None,
        }
        with open(self.path, "a", encoding="utf-8") as out:
            out.write(json.dumps(record) + "\n")
        return "250 OK"
