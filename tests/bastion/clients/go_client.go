// Go's x/crypto/ssh and pkg/sftp against the bastion, as Go programs use
// them: one connection, authenticated with the key and then the code
// prompt, then each step named, in turn:
//
//	use     a terminal session (type, read, resize, exit status), commands
//	        refused, SFTP (list, put, get checked by hash, rename, remove)
//	quick   --runs sessions one after another, each asking for the SFTP
//	        subsystem and closed the moment it is granted, without waiting
//	        for the server's close (what a program that opens a session to
//	        see whether it can does); then one SFTP session that works
//	copies  --runs files put, each in an SFTP session of its own
//
// Prints "ok <what>" for each step done; any other outcome ends with
// "FAIL <message>" and status 1. Built by the test build against Debian's
// packaged sources, without modules or a network.
package main

import (
	"bytes"
	"crypto/rand"
	"crypto/sha256"
	"flag"
	"fmt"
	"io"
	"net"
	"os"
	"path"
	"strings"
	"time"

	"github.com/pkg/sftp"
	"golang.org/x/crypto/ssh"
)

var (
	host    = flag.String("host", "127.0.0.1", "")
	port    = flag.Int("port", 0, "")
	login   = flag.String("login", "", "")
	keyFile = flag.String("key", "", "")
	code    = flag.String("code", "", "")
	dir     = flag.String("dir", ".", "where its local files go")
	hostKey = flag.String("hostkey", "", "the server's key fingerprint (SHA256:...)")
	runs    = flag.Int("runs", 1, "")
)

func fail(format string, a ...interface{}) {
	fmt.Printf("FAIL "+format+"\n", a...)
	os.Exit(1)
}

func connect() *ssh.Client {
	pem, err := os.ReadFile(*keyFile)
	if err != nil {
		fail("key: %v", err)
	}
	signer, err := ssh.ParsePrivateKey(pem)
	if err != nil {
		fail("key: %v", err)
	}
	prompts := 0
	cfg := &ssh.ClientConfig{
		User: *login,
		Auth: []ssh.AuthMethod{
			ssh.PublicKeys(signer),
			ssh.KeyboardInteractive(func(name, instruction string, questions []string, echos []bool) ([]string, error) {
				answers := make([]string, len(questions))
				for i, q := range questions {
					if q != "Verification code: " || echos[i] {
						return nil, fmt.Errorf("unexpected prompt %q (echo %v)", q, echos[i])
					}
					answers[i] = *code
					prompts++
				}
				return answers, nil
			}),
		},
		HostKeyCallback: func(_ string, _ net.Addr, key ssh.PublicKey) error {
			if *hostKey != "" && ssh.FingerprintSHA256(key) != *hostKey {
				return fmt.Errorf("host key %s, not %s", ssh.FingerprintSHA256(key), *hostKey)
			}
			return nil
		},
		Timeout: 30 * time.Second,
	}
	c, err := ssh.Dial("tcp", net.JoinHostPort(*host, fmt.Sprint(*port)), cfg)
	if err != nil {
		fail("login: %v", err)
	}
	if prompts != 1 {
		fail("the code was asked for %d times", prompts)
	}
	return c
}

// Reads the shell's output into got until `want` shows or `limit` passes.
type reader struct {
	got  bytes.Buffer
	data chan []byte
}

func newReader(r io.Reader) *reader {
	rd := &reader{data: make(chan []byte, 64)}
	go func() {
		for {
			buf := make([]byte, 4096)
			n, err := r.Read(buf)
			if n > 0 {
				rd.data <- buf[:n]
			}
			if err != nil {
				close(rd.data)
				return
			}
		}
	}()
	return rd
}

func (rd *reader) expect(want string, limit time.Duration) bool {
	end := time.After(limit)
	for !strings.Contains(rd.got.String(), want) {
		select {
		case b, ok := <-rd.data:
			if !ok {
				return false
			}
			rd.got.Write(b)
		case <-end:
			return false
		}
	}
	return true
}

func (rd *reader) tail() string {
	s := rd.got.String()
	if len(s) > 400 {
		s = s[len(s)-400:]
	}
	return fmt.Sprintf("%q", s)
}

func shell(c *ssh.Client) {
	s, err := c.NewSession()
	if err != nil {
		fail("session: %v", err)
	}
	if err := s.RequestPty("xterm", 24, 80, ssh.TerminalModes{}); err != nil {
		fail("pty: %v", err)
	}
	in, _ := s.StdinPipe()
	out, _ := s.StdoutPipe()
	rd := newReader(out)
	if err := s.Shell(); err != nil {
		fail("shell: %v", err)
	}
	if !rd.expect("Session recorded.", 30*time.Second) {
		fail("no shell: %s", rd.tail())
	}
	io.WriteString(in, "echo S$(stty size)E\n")
	if !rd.expect("S24 80E", 30*time.Second) {
		fail("size: %s", rd.tail())
	}
	if err := s.WindowChange(30, 100); err != nil {
		fail("window change: %v", err)
	}
	// The new size travels beside the keystrokes: asked again until it shows.
	shown := false
	for i := 0; i < 50 && !shown; i++ {
		io.WriteString(in, "echo S$(stty size)E\n")
		shown = rd.expect("S30 100E", 500*time.Millisecond)
	}
	if !shown {
		fail("the new size never showed: %s", rd.tail())
	}
	io.WriteString(in, "exit 7\n")
	err = s.Wait()
	if e, ok := err.(*ssh.ExitError); !ok || e.ExitStatus() != 7 {
		fail("exit status: %v", err)
	}
	fmt.Println("ok shell")
}

// Commands are refused, each on a session of its own, and the connection
// serves on.
func refused(c *ssh.Client) {
	for i := 0; i < 3; i++ {
		s, err := c.NewSession()
		if err != nil {
			fail("session: %v", err)
		}
		if out, err := s.Output("md5sum /dev/null"); err == nil {
			fail("a command was run: %q", out)
		}
		s.Close()
	}
	fmt.Println("ok refused")
}

func sum(b []byte) [32]byte { return sha256.Sum256(b) }

func files(c *ssh.Client) {
	sc, err := sftp.NewClient(c)
	if err != nil {
		fail("sftp: %v", err)
	}
	if _, err := sc.ReadDir("."); err != nil {
		fail("list: %v", err)
	}
	data := make([]byte, 3<<20)
	rand.Read(data)
	up := path.Join(*dir, "go-up.bin")
	if err := os.WriteFile(up, data, 0600); err != nil {
		fail("%v", err)
	}
	put(sc, up, "go-up.bin")
	r, err := sc.Open("go-up.bin")
	if err != nil {
		fail("get: %v", err)
	}
	down := path.Join(*dir, "go-down.bin")
	f, _ := os.Create(down)
	if _, err := r.WriteTo(f); err != nil {
		fail("get: %v", err)
	}
	r.Close()
	f.Close()
	back, _ := os.ReadFile(down)
	if sum(back) != sum(data) {
		fail("the file came back changed (%d bytes of %d)", len(back), len(data))
	}
	if err := sc.Rename("go-up.bin", "go-moved.bin"); err != nil {
		fail("rename: %v", err)
	}
	if err := sc.Remove("go-moved.bin"); err != nil {
		fail("remove: %v", err)
	}
	names, err := sc.ReadDir(".")
	if err != nil {
		fail("list: %v", err)
	}
	for _, n := range names {
		if n.Name() == "go-up.bin" || n.Name() == "go-moved.bin" {
			fail("rename or remove left %s", n.Name())
		}
	}
	sc.Close()
	fmt.Println("ok sftp")
}

func put(sc *sftp.Client, local, remote string) {
	src, err := os.Open(local)
	if err != nil {
		fail("%v", err)
	}
	defer src.Close()
	dst, err := sc.Create(remote)
	if err != nil {
		fail("put %s: %v", remote, err)
	}
	if _, err := dst.ReadFrom(src); err != nil {
		fail("put %s: %v", remote, err)
	}
	if err := dst.Close(); err != nil {
		fail("put %s: %v", remote, err)
	}
}

func quick(c *ssh.Client) {
	for i := 0; i < *runs; i++ {
		s, err := c.NewSession()
		if err != nil {
			fail("session %d of %d refused: %v", i+1, *runs, err)
		}
		if err := s.RequestSubsystem("sftp"); err != nil {
			fail("session %d: subsystem: %v", i+1, err)
		}
		s.Close()
	}
	sc, err := sftp.NewClient(c)
	if err != nil {
		fail("sftp after: %v", err)
	}
	if _, err := sc.ReadDir("."); err != nil {
		fail("list after: %v", err)
	}
	sc.Close()
	fmt.Printf("ok quick %d\n", *runs)
}

// The files go-copy-<i>.bin of the local folder, each put in a session of
// its own, as a program that copies file after file does.
func copies(c *ssh.Client) {
	for i := 0; i < *runs; i++ {
		sc, err := sftp.NewClient(c)
		if err != nil {
			fail("file %d of %d: sftp: %v", i+1, *runs, err)
		}
		name := fmt.Sprintf("go-copy-%d.bin", i)
		put(sc, path.Join(*dir, name), name)
		sc.Close()
	}
	fmt.Printf("ok copies %d\n", *runs)
}

func main() {
	flag.Parse()
	if flag.NArg() == 0 {
		fail("steps: use, quick, copies")
	}
	c := connect()
	for _, step := range flag.Args() {
		switch step {
		case "use":
			shell(c)
			refused(c)
			files(c)
		case "quick":
			quick(c)
		case "copies":
			copies(c)
		default:
			fail("no step %q: use, quick, copies", step)
		}
	}
	c.Close()
}
