#!/bin/sh
# The installation written as a plain shell script: the yardstick that
# run.sh times the installer against. Same steps, same outside programs,
# Info-ZIP unzip for the extraction. Run it in the folder holding
# go-pilvaxInstall-mac.zip; exits 1 at the first failing step.
#
# usage: install_script.sh DIR KEYFILE PASSWORD ADDRESS PORT WSPORT   (DIR ends with "/")
dir=$1 key=$2 password=$3 address=$4 port=$5 wsport=$6
zip=go-pilvaxInstall-mac.zip
stop() { echo "$1"; exit 1; }

echo "Please wait while installing"
rm -rf "$dir"
mkdir -p "$dir" || stop "mkdir error!"
(umask 077 && printf '%s' "$password" > "${dir}password") || stop "Password write failed"
cp "$zip" "$dir" || stop "authorization failure"
unzip -q -o "$dir$zip" -d "$dir"
chmod 755 "${dir}go-pilvax" || stop "authorization failure"
chmod 755 "${dir}go-pilvaxRestart-mac" || stop "authorization failure"
"${dir}go-pilvax" init "${dir}pilvax.json" --datadir "${dir}chainNode" \
  </dev/null >/dev/null 2>&1 || stop "build chainNode failure"
cp "$key" "${dir}chainNode/keystore/privateKey" || stop "copy keystore error"
chmod 0600 "${dir}chainNode/keystore/privateKey" || stop "authorization failure"
bootnodes=$(cat "${dir}bootnodes")
printf '{"dir":"%s","chainNode":"%s","address":"%s","bootnodes":"%s","port":"%s","wsport":"%s"}' \
  "$dir" "${dir}chainNode" "$address" "$bootnodes" "$port" "$wsport" \
  > "${dir}startupParameter" || stop "parameterJson write failed"
echo "bootnodes:  $bootnodes"
"${dir}go-pilvax" --ws '--wsorigins=*' --wsapi net,admin,personal,miner \
  --datadir "${dir}chainNode" --port "$port" --wsport "$wsport" --wsaddr 127.0.0.1 \
  --unlock "0x$address" --password "${dir}password" --mine --bootnodes "$bootnodes" \
  </dev/null &
echo "Installed and started successfully"
