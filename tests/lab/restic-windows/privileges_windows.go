//go:build windows

// Turning on the process's backup and restore privileges through
// golang.org/x/sys/windows, for the lab's build in place of an unpackaged
// library.

package fs

import (
	"fmt"
	"strings"
	"unsafe"

	"golang.org/x/sys/windows"
)

var procAdjustTokenPrivileges = windows.NewLazySystemDLL("advapi32.dll").NewProc("AdjustTokenPrivileges")

// enableProcessPrivileges enables each named privilege that the process's
// token holds; the error names those it does not hold.
func enableProcessPrivileges(privileges []string) error {
	var token windows.Token
	if err := windows.OpenProcessToken(windows.CurrentProcess(),
		windows.TOKEN_ADJUST_PRIVILEGES|windows.TOKEN_QUERY, &token); err != nil {
		return fmt.Errorf("open process token: %w", err)
	}
	defer token.Close()

	var missing []string
	for _, name := range privileges {
		p, err := windows.UTF16PtrFromString(name)
		if err != nil {
			return err
		}
		state := windows.Tokenprivileges{PrivilegeCount: 1}
		if err := windows.LookupPrivilegeValue(nil, p, &state.Privileges[0].Luid); err != nil {
			return fmt.Errorf("look up privilege %s: %w", name, err)
		}
		state.Privileges[0].Attributes = windows.SE_PRIVILEGE_ENABLED
		// Success with ERROR_NOT_ALL_ASSIGNED as the last error means the
		// token does not hold the privilege.
		r, _, lastErr := procAdjustTokenPrivileges.Call(uintptr(token), 0,
			uintptr(unsafe.Pointer(&state)), 0, 0, 0)
		if r == 0 {
			return fmt.Errorf("enable privilege %s: %w", name, lastErr)
		}
		if lastErr == windows.ERROR_NOT_ALL_ASSIGNED {
			missing = append(missing, name)
		}
	}
	if len(missing) > 0 {
		return fmt.Errorf("privileges not held: %s", strings.Join(missing, ", "))
	}
	return nil
}
