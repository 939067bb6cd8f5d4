// The limit: the same reply bytes, encoded once, written on every request, and a fixed
// /api/health. Usage: go_limit reply.json [addr] [route], route "/api/projects/" by default
package main

import (
	"fmt"
	"log"
	"net"
	"net/http"
	"os"
	"strconv"
)

func main() {
	body, err := os.ReadFile(os.Args[1])
	if err != nil {
		log.Fatal(err)
	}
	addr := "127.0.0.1:0"
	if len(os.Args) > 2 {
		addr = os.Args[2]
	}
	l, err := net.Listen("tcp", addr)
	if err != nil {
		log.Fatal(err)
	}
	fmt.Println(l.Addr().String())
	route := "/api/projects/"
	if len(os.Args) > 3 {
		route = os.Args[3]
	}
	size := strconv.Itoa(len(body))
	http.HandleFunc("/api/health", func(w http.ResponseWriter, r *http.Request) {
		w.Header().Set("Content-Type", "application/json; charset=utf-8")
		w.Write([]byte(`{"ok":true,"version":"0.1.0","edition":"client","mode":"mock","live":false}` + "\n"))
	})
	http.HandleFunc(route, func(w http.ResponseWriter, r *http.Request) {
		w.Header().Set("Content-Type", "application/json; charset=utf-8")
		w.Header().Set("Content-Length", size)
		w.Write(body)
	})
	log.Fatal(http.Serve(l, nil))
}
