//go:build windows

// The lab's build has no volume shadow copy: the COM library restic drives
// VSS with is not packaged, and Wine has no VSS service to drive anyway. This
// file stands in for restic's own: it behaves as a Windows whose VSS has no
// snapshot provider registered. An administrator passes the privilege check;
// creating a snapshot then fails for every volume the way it fails where no
// provider supports the volume, so restic reports "failed to create snapshot
// for [c:\]: ..." once per volume and backs up the live files, as a real
// Windows without a provider would make it.

package fs

import (
	"fmt"
	"path/filepath"
	"runtime"
	"strings"
	"syscall"
	"time"

	"github.com/restic/restic/internal/errors"
	"golang.org/x/sys/windows"
)

// MountPoint describes a folder mounted inside a snapshotted volume; without
// snapshots none is ever snapshotted.
type MountPoint struct {
	isSnapshotted        bool
	snapshotDeviceObject string
}

// IsSnapshotted tells whether the mounted folder has a snapshot: never here.
func (p *MountPoint) IsSnapshotted() bool {
	return p.isSnapshotted
}

// GetSnapshotDeviceObject is where the mounted folder's snapshot is read.
func (p *MountPoint) GetSnapshotDeviceObject() string {
	return p.snapshotDeviceObject
}

// VssSnapshot is a snapshot of one volume; NewVssSnapshot never makes one here.
type VssSnapshot struct {
	snapshotDeviceObject string
	mountPointInfo       map[string]MountPoint
}

// GetSnapshotDeviceObject is where the volume's snapshot is read.
func (p *VssSnapshot) GetSnapshotDeviceObject() string {
	return p.snapshotDeviceObject
}

// Delete has nothing to release.
func (p *VssSnapshot) Delete() error {
	return nil
}

// HasSufficientPrivilegesForVSS returns nil if the user is allowed to use VSS:
// VSS refuses requesters that are not administrators (E_ACCESSDENIED), and a
// token whose Administrators group is filtered out (no elevation) is not one.
func HasSufficientPrivilegesForVSS() error {
	admins, err := windows.CreateWellKnownSid(windows.WinBuiltinAdministratorsSid)
	if err != nil {
		return errors.Errorf("VSS error: Failed to create VSS instance: %v", err)
	}
	member, err := windows.Token(0).IsMember(admins)
	if err != nil {
		return errors.Errorf("VSS error: Failed to create VSS instance: %v", err)
	}
	if !member {
		return errors.New("VSS error: The caller does not have sufficient backup privileges " +
			"or is not an administrator: E_ACCESSDENIED (0x80070005)")
	}
	return nil
}

// getVolumeNameForVolumeMountPoint gives the volume GUID path of a mount
// point; the API wants the point with its final backslash.
func getVolumeNameForVolumeMountPoint(mountPoint string) (string, error) {
	if mountPoint != "" && mountPoint[len(mountPoint)-1] != filepath.Separator {
		mountPoint += string(filepath.Separator)
	}
	p, err := syscall.UTF16PtrFromString(mountPoint)
	if err != nil {
		return mountPoint, err
	}
	// A volume GUID path takes 49 characters and its terminator.
	buf := make([]uint16, 50)
	if err := windows.GetVolumeNameForVolumeMountPoint(p, &buf[0], uint32(len(buf))); err != nil {
		return mountPoint, err
	}
	return syscall.UTF16ToString(buf), nil
}

// NewVssSnapshot fails as VSS does when no registered provider supports the
// volume; a provider named other than the default or "ms" is not registered.
func NewVssSnapshot(provider string,
	volume string, _ time.Duration, _ VolumeFilter, _ ErrorHandler) (VssSnapshot, error) {
	if runtime.GOARCH == "386" {
		var wow64 bool
		if err := windows.IsWow64Process(windows.CurrentProcess(), &wow64); err != nil {
			return VssSnapshot{}, fmt.Errorf("VSS error: Failed to detect windows architecture: %s", err)
		}
		if wow64 {
			return VssSnapshot{}, fmt.Errorf("VSS error: executables compiled for %s can't use VSS on other "+
				"architectures. Please use an executable compiled for your platform.", runtime.GOARCH)
		}
	}
	switch strings.ToLower(provider) {
	case "", "ms":
	default:
		return VssSnapshot{}, errors.Errorf(`invalid VSS provider "%s"`, provider)
	}
	return VssSnapshot{}, fmt.Errorf("VSS error: Snapshots are not supported for volume %s", volume)
}
