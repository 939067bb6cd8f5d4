// The peer: an engine written in Go would decode the records once and encode the project
// with encoding/json on every request. Usage: go_peer snapshot.json [addr]
package main

import (
	"encoding/json"
	"fmt"
	"log"
	"net"
	"net/http"
	"os"
)

func main() {
	raw, err := os.ReadFile(os.Args[1])
	if err != nil {
		log.Fatal(err)
	}
	var snap Snapshot
	if err := json.Unmarshal(raw, &snap); err != nil {
		log.Fatal(err)
	}
	type reply struct {
		Snapshot
		Running bool `json:"running"`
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
	http.HandleFunc("/api/projects/", func(w http.ResponseWriter, r *http.Request) {
		w.Header().Set("Content-Type", "application/json; charset=utf-8")
		if err := json.NewEncoder(w).Encode(reply{Snapshot: snap}); err != nil {
			log.Print(err)
		}
	})
	log.Fatal(http.Serve(l, nil))
}
