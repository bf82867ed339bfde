#!/usr/bin/env python3
"""serve-web.py - serves build/web compressed: a static server that answers
a request for NAME with NAME.gz (written by `make web` beside each file) and
`Content-Encoding: gzip` when the browser accepts gzip, else with NAME as it
is. About a tenth of the bytes go over the wire.

    scripts/serve-web.py [--port 8000] [--bind 127.0.0.1] [--directory build/web]

Only files inside the folder are served (the standard library's handler maps
the path); the .gz is used only when it is at least as new as its file, so a
stale one never hides a rebuilt page. Port 0 picks a free port; the line
`serving http://HOST:PORT/` says which.
"""
import argparse
import functools
import http.server
import os
import sys


class Handler(http.server.SimpleHTTPRequestHandler):
    extensions_map = {**http.server.SimpleHTTPRequestHandler.extensions_map,
                      '.wasm': 'application/wasm', '.js': 'text/javascript'}

    def send_head(self):
        path = self.translate_path(self.path)
        if os.path.isdir(path) and self.path.split('?')[0].endswith('/'):
            path = os.path.join(path, 'index.html')
        gz = path + '.gz'
        accepts = 'gzip' in self.headers.get('Accept-Encoding', '')
        if (not accepts or not os.path.isfile(path) or not os.path.isfile(gz)
                or os.path.getmtime(gz) < os.path.getmtime(path)):
            return super().send_head()
        f = open(gz, 'rb')
        self.send_response(200)
        self.send_header('Content-Type', self.guess_type(path))
        self.send_header('Content-Encoding', 'gzip')
        self.send_header('Content-Length', str(os.fstat(f.fileno()).st_size))
        self.send_header('Vary', 'Accept-Encoding')
        self.end_headers()
        return f


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    ap.add_argument('--port', type=int, default=8000)
    ap.add_argument('--bind', default='127.0.0.1')
    ap.add_argument('--directory', default=os.path.join(os.path.dirname(__file__), '..', 'build', 'web'))
    a = ap.parse_args()
    if not os.path.isfile(os.path.join(a.directory, 'index.html')):
        sys.exit('serve-web.py: no index.html in %s; run make web first' % a.directory)
    handler = functools.partial(Handler, directory=a.directory)
    with http.server.ThreadingHTTPServer((a.bind, a.port), handler) as server:
        host, port = server.server_address[:2]
        print('serving http://%s:%d/' % (host, port), flush=True)
        try:
            server.serve_forever()
        except KeyboardInterrupt:
            pass


if __name__ == '__main__':
    main()
