#pragma once
// Which folders may take the packages of an update. The fix folder (DirFix) receives whatever the
// update server's packages hold, so it may never be the root of the file system or a folder of
// the system's own, however it is spelled ("//", "/.", "/var/..") and wherever links lead.

#include <QString>

namespace tarvex {

// The folder as the system will reach it: every link on the way followed, "." and ".." taken as
// the system takes them. The part that does not exist yet is added as written (without "." and
// "..").
QString realFolder(const QString& folder);

// Why the packages may not be unpacked into this folder ("es la raíz del sistema de archivos",
// "es la carpeta del sistema /usr", ...); empty when they may. Decided on realFolder(): refused are
// the root, the folders /bin, /boot, /dev, /etc, /lib, /lib32, /lib64, /libx32, /proc, /run,
// /sbin, /sys and /usr with everything inside them, and /home, /media, /mnt, /opt, /root, /srv,
// /tmp, /var and the folders directly in /var themselves (a folder inside them is fine).
QString fixFolderProblem(const QString& folder);

}  // namespace tarvex
