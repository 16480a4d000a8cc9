#!/usr/bin/env bash
# Draws the page icon and the two sample payment-code images under asset/images/.
# The results are committed, so the build itself needs none of these tools:
#   apt-get install imagemagick qrencode fonts-dejavu-core
set -euo pipefail
cd "$(dirname "$0")/.."
CONVERT=${CONVERT:-/usr/bin/convert}
FONT=${FONT:-/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf}
out=asset/images
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Icon: a white folder with a blue "V" on a rounded blue tile, 128 x 128, one image.
"$CONVERT" -size 128x128 xc:none \
  -fill '#337ab7' -draw 'roundrectangle 4,4 123,123 22,22' \
  -fill white -draw 'roundrectangle 22,34 60,50 6,6' \
  -fill white -draw 'roundrectangle 22,42 106,100 8,8' \
  -fill '#337ab7' -font "$FONT" -pointsize 54 -gravity center -annotate +0+9 'V' \
  -define icon:auto-resize=128 "$out/logo.ico"

# A payment-code sample: caption, QR code of a text that says what it is, footnote.
sample() {
  local file=$1 title=$2 colour=$3
  qrencode -l L -s 8 -m 2 -o "$work/qr.png" \
    "Vexo sample donation code ($title). This is not a payment account."
  "$CONVERT" -size 350x420 xc:white \
    -fill "$colour" -draw 'rectangle 0,0 349,64' \
    -fill white -font "$FONT" -pointsize 26 -gravity north -annotate +0+16 "$title" \
    \( "$work/qr.png" -resize 260x260 \) -gravity center -geometry +0+4 -composite \
    -fill '#c9302c' -font "$FONT" -pointsize 20 -gravity south -annotate +0+36 'SAMPLE ONLY' \
    -fill '#777777' -pointsize 13 -annotate +0+14 'Not a real payment code' \
    -strip "$file"
}
sample "$out/alipayqr.png" 'Alipay (sample)' '#1677ff'
sample "$out/wechatqr.png" 'WeChat Pay (sample)' '#07c160'

"$CONVERT" "$out/logo.ico" -format '%f %wx%h\n' info:
"$CONVERT" "$out/alipayqr.png" "$out/wechatqr.png" -format '%f %wx%h\n' info:
