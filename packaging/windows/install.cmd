@echo off
rem Instala el agente de Velmora como el servicio "velmora-agent".
rem
rem   set VELMORA_API_URL=https://...
rem   set VELMORA_REGISTRATION_TOKEN=vle_...
rem   install.cmd
rem
rem Lo que falte se pregunta. El token de registro de un solo uso nunca va en
rem una linea de comandos, que otros pueden ver en la lista de procesos o en la
rem auditoria del equipo. El agente lo canjea aqui mismo; el servicio arranca
rem despues con el token permanente guardado en su carpeta de estado.
rem
rem Hay que ejecutarlo como administrador. Cada paso mira ERRORLEVEL por su
rem cuenta (sin && ni ||), lo que entiende todo interprete de comandos.
setlocal EnableExtensions DisableDelayedExpansion

set "SERVICE=velmora-agent"
set "HERE=%~dp0"
rem Las carpetas de siempre, las mismas que borra la desinstalacion desde la
rem web; VELMORA_PROGRAM_DIR y VELMORA_STATE_DIR eligen otras.
if defined ProgramW6432 (set "PROGRAM=%ProgramW6432%\Velmora") else if defined ProgramFiles (set "PROGRAM=%ProgramFiles%\Velmora") else set "PROGRAM=C:\Program Files\Velmora"
if defined ProgramData (set "STATE=%ProgramData%\Velmora") else set "STATE=C:\ProgramData\Velmora"
if defined VELMORA_PROGRAM_DIR set "PROGRAM=%VELMORA_PROGRAM_DIR%"
if defined VELMORA_STATE_DIR set "STATE=%VELMORA_STATE_DIR%"

if not defined VELMORA_API_URL set /p "VELMORA_API_URL=URL de la api de Velmora: "
rem Solo lo que una URL https necesita, nada que el interprete de comandos o
rem la linea del servicio puedan leer de otra manera. Se mira escrita en un
rem archivo, sin que el interprete la lea: letra por letra, lo que no es una
rem de las permitidas queda como parte de una linea de for /f.
set "CHECK=%TEMP%\velmora-install-%RANDOM%%RANDOM%.txt"
setlocal EnableDelayedExpansion
> "%CHECK%" echo !VELMORA_API_URL!
endlocal
set "BAD=1"
for /f "usebackq tokens=1 delims=:" %%s in ("%CHECK%") do if /i "%%s"=="https" set "BAD="
for /f "usebackq delims=ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789.:/_~-" %%x in ("%CHECK%") do set "BAD=1"
del "%CHECK%" >nul 2>&1
if defined BAD goto :badurl
set "API=%VELMORA_API_URL%"

if not defined VELMORA_REGISTRATION_TOKEN set /p "VELMORA_REGISTRATION_TOKEN=Token de registro (vle_...): "
if not defined VELMORA_REGISTRATION_TOKEN goto :notoken

set "MISSING="
for %%f in (agent.exe restic.exe libmariadb.dll libpq.dll) do if not exist "%HERE%%%f" set "MISSING=%%f"
if defined MISSING goto :missing

rem Un servicio que ya existe se detiene antes de reemplazar sus archivos.
set "EXISTS="
sc query "%SERVICE%" >nul 2>&1
if not errorlevel 1 set "EXISTS=1"
if not defined EXISTS goto :copy
call :stopservice
if errorlevel 1 goto :nostop

:copy
echo install: copiando el agente a %PROGRAM%
if not exist "%PROGRAM%\tools" mkdir "%PROGRAM%\tools"
if not exist "%PROGRAM%\tools" goto :noadmin
set "FAILED="
for %%f in (agent.exe restic.exe libmariadb.dll libpq.dll) do call :copyone %%f
if defined FAILED goto :nocopy

rem Solo LocalSystem y los administradores llegan a la carpeta de estado: en
rem ella queda el token permanente del agente.
if not exist "%STATE%" mkdir "%STATE%"
if not exist "%STATE%" goto :noadmin
icacls "%STATE%" /inheritance:r /grant:r *S-1-5-18:(OI)(CI)F *S-1-5-32-544:(OI)(CI)F >nul
if errorlevel 1 goto :noprotect

echo install: registrando el agente en %API%
"%PROGRAM%\agent.exe" register -api-url "%API%" -state-dir "%STATE%"
set "RC=%ERRORLEVEL%"
set "VELMORA_REGISTRATION_TOKEN="
if "%RC%"=="78" goto :refused
if not "%RC%"=="0" goto :noregister

set "BIN=\"%PROGRAM%\agent.exe\" run -api-url \"%API%\" -state-dir \"%STATE%\" -restic \"%PROGRAM%\restic.exe\" -tools-dir \"%PROGRAM%\tools\""
if defined EXISTS goto :reconfigure
sc create "%SERVICE%" binPath= "%BIN%" start= auto DisplayName= "Velmora Agent" >nul
if errorlevel 1 goto :noservice
goto :configured
:reconfigure
sc config "%SERVICE%" binPath= "%BIN%" start= auto >nul
if errorlevel 1 goto :noservice
:configured
sc description "%SERVICE%" "Agente de respaldos de Velmora" >nul 2>&1

rem Recuperacion: el agente termina con 75 para arrancar con la version que se
rem acaba de instalar y con 1 ante un error; en los dos casos termina sin
rem avisar que se detiene, y el servicio vuelve a arrancar. Con el token
rem rechazado (78) se detiene avisandolo: con failureflag 0 eso no cuenta como
rem falla y no se reintenta.
sc failure "%SERVICE%" reset= 86400 actions= restart/5000/restart/30000/restart/60000 >nul
if errorlevel 1 goto :norecovery
sc failureflag "%SERVICE%" 0 >nul 2>&1
if errorlevel 1 echo install: aviso: este sistema no permite fijar failureflag (queda el valor por omision, 0)

echo install: arrancando el servicio %SERVICE%
sc start "%SERVICE%" >nul
if errorlevel 1 goto :nostart
call :waitstate RUNNING 60
if errorlevel 1 goto :nostart
echo install: listo: el agente corre como el servicio %SERVICE%; su registro esta en %STATE%\logs\agent.log
exit /b 0

:copyone
copy /y "%HERE%%~1" "%PROGRAM%\%~1" >nul
if errorlevel 1 set "FAILED=%~1"
exit /b 0

:stopservice
sc query "%SERVICE%" | find "STOPPED" >nul
if not errorlevel 1 exit /b 0
sc stop "%SERVICE%" >nul 2>&1
rem El agente deja que el trabajo en curso reporte su resultado: hasta 4 min.
call :waitstate STOPPED 240
exit /b %ERRORLEVEL%

rem :waitstate ESTADO SEGUNDOS
:waitstate
set /a "LEFT=%2"
:waitloop
sc query "%SERVICE%" | find "%1" >nul
if not errorlevel 1 exit /b 0
set /a "LEFT-=1"
if %LEFT% leq 0 exit /b 1
ping -n 2 127.0.0.1 >nul
goto :waitloop

:badurl
echo install: la URL de la api debe empezar con https:// y tener solo letras, numeros y . : / _ ~ -
exit /b 2
:notoken
echo install: falta el token de registro (VELMORA_REGISTRATION_TOKEN)
exit /b 2
:missing
echo install: falta %MISSING% al lado de este script
exit /b 1
:nostop
echo install: el servicio %SERVICE% no se detuvo a tiempo
exit /b 1
:refused
echo install: la api no acepto el token de registro: pida uno nuevo en la web de Velmora
exit /b 78
:noregister
echo install: no se pudo registrar el agente (codigo %RC%)
exit /b 1
:noadmin
echo install: no se pudieron crear las carpetas del agente: hay que ejecutarlo como administrador
exit /b 1
:nocopy
echo install: no se pudo copiar %FAILED% a %PROGRAM%
exit /b 1
:noprotect
echo install: no se pudieron restringir los permisos de %STATE%
exit /b 1
:noservice
echo install: no se pudo crear el servicio %SERVICE%
exit /b 1
:norecovery
echo install: no se pudo configurar la recuperacion del servicio %SERVICE%
exit /b 1
:nostart
echo install: el servicio %SERVICE% no arranco: vea %STATE%\logs\agent.log
exit /b 1
