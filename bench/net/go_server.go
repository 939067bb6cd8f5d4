// The Go net/http server that net_wrk_server is measured against: the same route and reply.
// Standard library only. Usage: go run go_server.go [addr]; prints its address.
package main

import (
	"fmt"
	"net"
	"net/http"
	"os"
)

const body = `{"ok":true,"version":"0.1.0","edition":"client","mode":"mock","live":false}` + "\n"

func main() {
	addr := "127.0.0.1:0"
	if len(os.Args) > 1 {
		addr = os.Args[1]
	}
	l, err := net.Listen("tcp", addr)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	fmt.Println(l.Addr().String())
	mux := http.NewServeMux()
	mux.HandleFunc("/api/health", func(w http.ResponseWriter, r *http.Request) {
		w.Header().Set("Content-Type", "application/json; charset=utf-8")
		w.Write([]byte(body))
	})
	if err := http.Serve(l, mux); err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
}
