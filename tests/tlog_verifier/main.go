// tlog_verifier checks an archive's transparency-log evidence with Go's
// golang.org/x/mod/sumdb/{note,tlog}, an implementation independent of ours.
// It knows nothing of the archive program: it reads the published files
// (checkpoint, tile/...) from a directory or over HTTP, and proofs as text.
//
//	tlog_verifier checkpoint  <verifier-key> <checkpoint-file>
//	tlog_verifier tiles       <verifier-key> <directory-or-http-url>
//	tlog_verifier inclusion   <verifier-key> <tlog-proof-file> <record-file>
//	tlog_verifier consistency <verifier-key> <old-checkpoint-file> <witness-body-file>
//	tlog_verifier standalone  <verifier-key> <tlog-proof-file> [<document-file>]
//
// A standalone proof carries the record's 64 bytes in its extra line; with a
// document, the record's payload hash (bytes 10 to 25) must be the first 16
// bytes of the document's SHA-256.
//
// On success it prints one line ("size <n> root <base64>", or for a proof
// "ok ...") and exits 0; on any failure it prints the reason to standard
// error and exits 1. Usage errors exit 2.
package main

import (
	"bytes"
	"crypto/sha256"
	"encoding/base64"
	"encoding/binary"
	"errors"
	"fmt"
	"io"
	"net/http"
	"os"
	"path/filepath"
	"strconv"
	"strings"

	"golang.org/x/mod/sumdb/note"
	"golang.org/x/mod/sumdb/tlog"
)

const tileHeight = 8

type checkpoint struct {
	origin string
	size   int64
	root   tlog.Hash
}

// openCheckpoint opens a signed checkpoint note under the verifier key and
// parses its three lines (origin, decimal size, base64 root) itself: Go's
// tlog.ParseTree expects its own first line.
func openCheckpoint(vkey string, msg []byte) (checkpoint, error) {
	v, err := note.NewVerifier(vkey)
	if err != nil {
		return checkpoint{}, fmt.Errorf("verifier key: %v", err)
	}
	n, err := note.Open(msg, note.VerifierList(v))
	if err != nil {
		return checkpoint{}, fmt.Errorf("checkpoint note: %v", err)
	}
	lines := strings.SplitAfter(n.Text, "\n")
	// SplitAfter leaves an empty last element after the final newline.
	if len(lines) < 4 || lines[len(lines)-1] != "" {
		return checkpoint{}, errors.New("checkpoint: fewer than three lines")
	}
	origin := strings.TrimSuffix(lines[0], "\n")
	sizeText := strings.TrimSuffix(lines[1], "\n")
	rootText := strings.TrimSuffix(lines[2], "\n")
	if origin != v.Name() {
		return checkpoint{}, fmt.Errorf("checkpoint: origin %q is not the key's name %q", origin, v.Name())
	}
	size, err := strconv.ParseInt(sizeText, 10, 64)
	if err != nil || size < 0 || strconv.FormatInt(size, 10) != sizeText {
		return checkpoint{}, fmt.Errorf("checkpoint: bad tree size %q", sizeText)
	}
	root, err := decodeHash(rootText)
	if err != nil {
		return checkpoint{}, fmt.Errorf("checkpoint: root: %v", err)
	}
	return checkpoint{origin: origin, size: size, root: root}, nil
}

func decodeHash(text string) (tlog.Hash, error) {
	b, err := base64.StdEncoding.Strict().DecodeString(text)
	if err != nil || len(b) != tlog.HashSize || base64.StdEncoding.EncodeToString(b) != text {
		return tlog.Hash{}, fmt.Errorf("bad base64 hash %q", text)
	}
	var h tlog.Hash
	copy(h[:], b)
	return h, nil
}

// A source reads published files, by their C2SP path, from a directory or a
// static web server.
type source func(path string) ([]byte, error)

func openSource(base string) source {
	if strings.HasPrefix(base, "http://") || strings.HasPrefix(base, "https://") {
		base = strings.TrimSuffix(base, "/")
		return func(path string) ([]byte, error) {
			resp, err := http.Get(base + "/" + path)
			if err != nil {
				return nil, err
			}
			defer resp.Body.Close()
			if resp.StatusCode != http.StatusOK {
				return nil, fmt.Errorf("GET %s: %s", path, resp.Status)
			}
			return io.ReadAll(resp.Body)
		}
	}
	return func(path string) ([]byte, error) {
		return os.ReadFile(filepath.Join(base, filepath.FromSlash(path)))
	}
}

// c2spPath maps a Go tile path (tile/8/<L>/...) to the C2SP one (tile/<L>/...).
func c2spPath(t tlog.Tile) string {
	return "tile/" + strings.TrimPrefix(t.Path(), "tile/8/")
}

// tileReader serves Go's tile hash reader from C2SP-named files.
type tileReader struct{ read source }

func (r tileReader) Height() int { return tileHeight }

func (r tileReader) ReadTiles(tiles []tlog.Tile) ([][]byte, error) {
	data := make([][]byte, len(tiles))
	for i, t := range tiles {
		b, err := r.read(c2spPath(t))
		if err != nil {
			return nil, fmt.Errorf("tile %s: %v", c2spPath(t), err)
		}
		if len(b) != t.W*tlog.HashSize {
			return nil, fmt.Errorf("tile %s: %d bytes, want %d", c2spPath(t), len(b), t.W*tlog.HashSize)
		}
		data[i] = b
	}
	return data, nil
}

func (r tileReader) SaveTiles([]tlog.Tile, [][]byte) {}

// checkTiles checks the tree of the checkpoint against the published tiles:
// the root through tlog.TreeHash over tiles authenticated by Go's reader,
// then every entry bundle against the level-0 hashes.
func checkTiles(vkey, base string) (checkpoint, error) {
	read := openSource(base)
	msg, err := read("checkpoint")
	if err != nil {
		return checkpoint{}, err
	}
	cp, err := openCheckpoint(vkey, msg)
	if err != nil {
		return checkpoint{}, err
	}
	if cp.size == 0 {
		return cp, nil
	}
	hr := tlog.TileHashReader(tlog.Tree{N: cp.size, Hash: cp.root}, tileReader{read})
	root, err := tlog.TreeHash(cp.size, hr)
	if err != nil {
		return checkpoint{}, fmt.Errorf("tree hash through the tiles: %v", err)
	}
	if root != cp.root {
		return checkpoint{}, fmt.Errorf("tree hash through the tiles %s differs from the checkpoint's %s", root, cp.root)
	}
	for first := int64(0); first < cp.size; first += 1 << tileHeight {
		count := cp.size - first
		if count > 1<<tileHeight {
			count = 1 << tileHeight
		}
		t := tlog.Tile{H: tileHeight, L: 0, N: first >> tileHeight, W: int(count)}
		path := "tile/entries/" + strings.TrimPrefix(t.Path(), "tile/8/0/")
		bundle, err := read(path)
		if err != nil {
			return checkpoint{}, fmt.Errorf("entry bundle %s: %v", path, err)
		}
		indexes := make([]int64, count)
		for i := range indexes {
			indexes[i] = tlog.StoredHashIndex(0, first+int64(i))
		}
		hashes, err := hr.ReadHashes(indexes)
		if err != nil {
			return checkpoint{}, fmt.Errorf("level-0 hashes for %s: %v", path, err)
		}
		for i := range indexes {
			if len(bundle) < 2 {
				return checkpoint{}, fmt.Errorf("entry bundle %s: entry %d missing", path, first+int64(i))
			}
			n := int(binary.BigEndian.Uint16(bundle))
			if len(bundle) < 2+n {
				return checkpoint{}, fmt.Errorf("entry bundle %s: entry %d cut short", path, first+int64(i))
			}
			if tlog.RecordHash(bundle[2:2+n]) != hashes[i] {
				return checkpoint{}, fmt.Errorf("entry bundle %s: entry %d does not hash to its level-0 hash", path, first+int64(i))
			}
			bundle = bundle[2+n:]
		}
		if len(bundle) != 0 {
			return checkpoint{}, fmt.Errorf("entry bundle %s: %d bytes after its last entry", path, len(bundle))
		}
	}
	return cp, nil
}

// splitBody splits a proof text at its empty line into the lines before it
// and the checkpoint after it.
func splitBody(text []byte) ([]string, []byte, error) {
	i := bytes.Index(text, []byte("\n\n"))
	if i < 0 {
		return nil, nil, errors.New("no empty line before the checkpoint")
	}
	return strings.Split(string(text[:i]), "\n"), text[i+2:], nil
}

func decodeHashes(lines []string) ([]tlog.Hash, error) {
	var hashes []tlog.Hash
	for _, line := range lines {
		h, err := decodeHash(line)
		if err != nil {
			return nil, err
		}
		hashes = append(hashes, h)
	}
	return hashes, nil
}

// checkInclusion checks a c2sp.org/tlog-proof@v1 text for a record.
func checkInclusion(vkey string, proofText, record []byte) (string, error) {
	head, cpText, err := splitBody(proofText)
	if err != nil {
		return "", err
	}
	if head[0] != "c2sp.org/tlog-proof@v1" {
		return "", fmt.Errorf("first line %q", head[0])
	}
	head = head[1:]
	if len(head) > 0 && strings.HasPrefix(head[0], "extra ") {
		head = head[1:]
	}
	return checkIndexAndPath(vkey, head, cpText, record)
}

// checkStandalone checks a proof whose extra line is the record, and with a
// document that the record's payload hash begins the document's SHA-256.
func checkStandalone(vkey string, proofText, document []byte, withDocument bool) (string, error) {
	head, _, err := splitBody(proofText)
	if err != nil {
		return "", err
	}
	if len(head) < 2 || !strings.HasPrefix(head[1], "extra ") {
		return "", errors.New("no extra line")
	}
	extraText := strings.TrimPrefix(head[1], "extra ")
	record, err := base64.StdEncoding.Strict().DecodeString(extraText)
	if err != nil || base64.StdEncoding.EncodeToString(record) != extraText {
		return "", fmt.Errorf("extra %q is not standard base64", extraText)
	}
	if len(record) != 64 {
		return "", fmt.Errorf("extra holds %d bytes, not a 64-byte record", len(record))
	}
	out, err := checkInclusion(vkey, proofText, record)
	if err != nil {
		return "", err
	}
	if withDocument {
		digest := sha256.Sum256(document)
		if !bytes.Equal(digest[:16], record[10:26]) {
			return "", errors.New("the document's SHA-256 does not begin with the record's payload hash")
		}
		out += " for the document"
	}
	return out, nil
}

// checkIndexAndPath checks the index line, the path lines and the checkpoint
// of a proof for a record.
func checkIndexAndPath(vkey string, head []string, cpText, record []byte) (string, error) {
	if len(head) == 0 || !strings.HasPrefix(head[0], "index ") {
		return "", errors.New("no index line")
	}
	indexText := strings.TrimPrefix(head[0], "index ")
	index, err := strconv.ParseInt(indexText, 10, 64)
	if err != nil || index < 0 || strconv.FormatInt(index, 10) != indexText {
		return "", fmt.Errorf("bad index %q", indexText)
	}
	path, err := decodeHashes(head[1:])
	if err != nil {
		return "", err
	}
	cp, err := openCheckpoint(vkey, cpText)
	if err != nil {
		return "", err
	}
	if err := tlog.CheckRecord(tlog.RecordProof(path), cp.size, cp.root, index, tlog.RecordHash(record)); err != nil {
		return "", err
	}
	return fmt.Sprintf("ok record %d in tree %d", index, cp.size), nil
}

// checkConsistency checks a witness add-checkpoint body (old N, the proof,
// an empty line, the new checkpoint) against an earlier signed checkpoint.
func checkConsistency(vkey string, oldText, body []byte) (string, error) {
	old, err := openCheckpoint(vkey, oldText)
	if err != nil {
		return "", fmt.Errorf("old %v", err)
	}
	head, cpText, err := splitBody(body)
	if err != nil {
		return "", err
	}
	oldSizeText := strings.TrimPrefix(head[0], "old ")
	if oldSizeText == head[0] || oldSizeText != strconv.FormatInt(old.size, 10) {
		return "", fmt.Errorf("first line %q does not name the old size %d", head[0], old.size)
	}
	proof, err := decodeHashes(head[1:])
	if err != nil {
		return "", err
	}
	cp, err := openCheckpoint(vkey, cpText)
	if err != nil {
		return "", err
	}
	switch {
	case old.size == 0:
		if len(proof) != 0 {
			return "", errors.New("a proof from the empty tree")
		}
	case old.size == cp.size:
		if len(proof) != 0 || old.root != cp.root {
			return "", errors.New("same size, different trees")
		}
	default:
		if err := tlog.CheckTree(tlog.TreeProof(proof), cp.size, cp.root, old.size, old.root); err != nil {
			return "", err
		}
	}
	return fmt.Sprintf("ok tree %d extends tree %d", cp.size, old.size), nil
}

func run(args []string) (string, error) {
	readFile := func(i int) ([]byte, error) { return os.ReadFile(args[i]) }
	switch {
	case len(args) == 3 && args[0] == "checkpoint":
		msg, err := readFile(2)
		if err != nil {
			return "", err
		}
		cp, err := openCheckpoint(args[1], msg)
		if err != nil {
			return "", err
		}
		return fmt.Sprintf("size %d root %s", cp.size, cp.root), nil
	case len(args) == 3 && args[0] == "tiles":
		cp, err := checkTiles(args[1], args[2])
		if err != nil {
			return "", err
		}
		return fmt.Sprintf("size %d root %s", cp.size, cp.root), nil
	case len(args) == 4 && args[0] == "inclusion":
		proof, err := readFile(2)
		if err != nil {
			return "", err
		}
		record, err := readFile(3)
		if err != nil {
			return "", err
		}
		return checkInclusion(args[1], proof, record)
	case (len(args) == 3 || len(args) == 4) && args[0] == "standalone":
		proof, err := readFile(2)
		if err != nil {
			return "", err
		}
		var document []byte
		if len(args) == 4 {
			if document, err = readFile(3); err != nil {
				return "", err
			}
		}
		return checkStandalone(args[1], proof, document, len(args) == 4)
	case len(args) == 4 && args[0] == "consistency":
		old, err := readFile(2)
		if err != nil {
			return "", err
		}
		body, err := readFile(3)
		if err != nil {
			return "", err
		}
		return checkConsistency(args[1], old, body)
	}
	fmt.Fprintln(os.Stderr, "usage: tlog_verifier checkpoint|tiles|inclusion|consistency|standalone <verifier-key> ...")
	os.Exit(2)
	return "", nil
}

func main() {
	out, err := run(os.Args[1:])
	if err != nil {
		fmt.Fprintln(os.Stderr, "tlog_verifier:", err)
		os.Exit(1)
	}
	fmt.Println(out)
}
