@echo off
rem Quita el agente de Velmora: detiene y borra el servicio "velmora-agent" y
rem borra la carpeta del programa y la cache del agente. Su registro y su
rem configuracion (la carpeta de estado, con el token del agente) quedan, salvo
rem con /purge.
rem
rem   uninstall.cmd [/purge]
rem
rem Hay que ejecutarlo como administrador.
setlocal EnableExtensions DisableDelayedExpansion

set "SERVICE=velmora-agent"
rem Las carpetas de siempre; VELMORA_PROGRAM_DIR y VELMORA_STATE_DIR, las que
rem eligio la instalacion.
if defined ProgramW6432 (set "PROGRAM=%ProgramW6432%\Velmora") else if defined ProgramFiles (set "PROGRAM=%ProgramFiles%\Velmora") else set "PROGRAM=C:\Program Files\Velmora"
if defined ProgramData (set "STATE=%ProgramData%\Velmora") else set "STATE=C:\ProgramData\Velmora"
if defined VELMORA_PROGRAM_DIR set "PROGRAM=%VELMORA_PROGRAM_DIR%"
if defined VELMORA_STATE_DIR set "STATE=%VELMORA_STATE_DIR%"
set "PURGE="
if /i "%~1"=="/purge" set "PURGE=1"
if not "%~1"=="" if not defined PURGE goto :usage

sc query "%SERVICE%" >nul 2>&1
if errorlevel 1 goto :files
sc query "%SERVICE%" | find "STOPPED" >nul
if not errorlevel 1 goto :delete
echo uninstall: deteniendo el servicio %SERVICE%
sc stop "%SERVICE%" >nul 2>&1
rem El agente deja que el trabajo en curso reporte su resultado: hasta 4 min.
call :waitstopped 240
if errorlevel 1 goto :nostop
:delete
sc delete "%SERVICE%" >nul
if errorlevel 1 goto :nodelete

:files
rem Lo que el servicio tenia abierto puede tardar unos segundos en soltarse.
set "FAILED="
call :remove "%PROGRAM%"
call :remove "%STATE%\cache"
if defined PURGE call :remove "%STATE%"
if defined FAILED goto :noremove
if defined PURGE goto :purged
echo uninstall: el agente de Velmora se quito; quedan su registro y su configuracion en %STATE%
exit /b 0
:purged
echo uninstall: el agente de Velmora se quito, junto con su registro y su configuracion
exit /b 0

rem :remove CARPETA: la borra, reintentando hasta 30 s.
:remove
set /a "LEFT=30"
:removeloop
if not exist "%~1" exit /b 0
rmdir /s /q "%~1" >nul 2>&1
if not exist "%~1" exit /b 0
set /a "LEFT-=1"
if %LEFT% leq 0 goto :removefailed
ping -n 2 127.0.0.1 >nul
goto :removeloop
:removefailed
set "FAILED=%FAILED% %~1"
exit /b 1

:waitstopped
set /a "LEFT=%1"
:waitloop
sc query "%SERVICE%" | find "STOPPED" >nul
if not errorlevel 1 exit /b 0
set /a "LEFT-=1"
if %LEFT% leq 0 exit /b 1
ping -n 2 127.0.0.1 >nul
goto :waitloop

:usage
echo uso: uninstall.cmd [/purge]
exit /b 2
:nostop
echo uninstall: el servicio %SERVICE% no se detuvo a tiempo: no se borro nada
exit /b 1
:nodelete
echo uninstall: no se pudo borrar el servicio %SERVICE%: no se borro nada
exit /b 1
:noremove
echo uninstall: no se pudo borrar:%FAILED%
exit /b 1
