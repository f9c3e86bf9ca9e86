//go:build windows

// Extended attributes as NtQueryEaFile and NtSetEaFile carry them: a chain of
// FILE_FULL_EA_INFORMATION entries (next-entry offset, flags, name length,
// value length, the name and its NUL, the value), each but the last padded to
// four bytes. Written for the lab's build in place of an unpackaged library.

package fs

import (
	"encoding/binary"
	"errors"
	"fmt"
)

// extendedAttribute is one named value attached to a file.
type extendedAttribute struct {
	Name  string
	Value []byte
	Flags uint8
}

const eaHeaderSize = 8

// encodeExtendedAttributes lays the attributes out for NtSetEaFile.
func encodeExtendedAttributes(attrs []extendedAttribute) ([]byte, error) {
	var out []byte
	for i, a := range attrs {
		if len(a.Name) == 0 || len(a.Name) > 255 {
			return nil, fmt.Errorf("extended attribute name %q: length must be 1 to 255 bytes", a.Name)
		}
		if len(a.Value) > 0xffff {
			return nil, fmt.Errorf("extended attribute %q: value longer than 65535 bytes", a.Name)
		}
		size := eaHeaderSize + len(a.Name) + 1 + len(a.Value)
		next := 0
		if i < len(attrs)-1 {
			next = (size + 3) &^ 3
		}
		entry := make([]byte, max(size, next))
		binary.LittleEndian.PutUint32(entry[0:], uint32(next))
		entry[4] = a.Flags
		entry[5] = uint8(len(a.Name))
		binary.LittleEndian.PutUint16(entry[6:], uint16(len(a.Value)))
		copy(entry[eaHeaderSize:], a.Name)
		copy(entry[eaHeaderSize+len(a.Name)+1:], a.Value)
		out = append(out, entry...)
	}
	return out, nil
}

var errEAMalformed = errors.New("malformed extended attribute buffer")

// decodeExtendedAttributes reads what NtQueryEaFile returned.
func decodeExtendedAttributes(data []byte) ([]extendedAttribute, error) {
	var attrs []extendedAttribute
	for len(data) > 0 {
		if len(data) < eaHeaderSize {
			return nil, errEAMalformed
		}
		next := int(binary.LittleEndian.Uint32(data[0:]))
		nameLen := int(data[5])
		valueLen := int(binary.LittleEndian.Uint16(data[6:]))
		end := eaHeaderSize + nameLen + 1 + valueLen
		if end > len(data) || data[eaHeaderSize+nameLen] != 0 || (next != 0 && (next < end || next > len(data))) {
			return nil, errEAMalformed
		}
		value := make([]byte, valueLen)
		copy(value, data[eaHeaderSize+nameLen+1:end])
		attrs = append(attrs, extendedAttribute{
			Name:  string(data[eaHeaderSize : eaHeaderSize+nameLen]),
			Value: value,
			Flags: data[4],
		})
		if next == 0 {
			break
		}
		data = data[next:]
	}
	return attrs, nil
}
