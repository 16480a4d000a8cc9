#!/usr/bin/env bash
# Draws the page icon and the two sample payment-code images under asset/images/.
# The results are committed, so the build itself needs none of these tools:
#   apt-get install imagemagick qrencode fonts-dejavu-core fonts-wqy-microhei
# The payment codes carry Chinese text, as the interface does: a font with CJK glyphs draws it.
set -euo pipefail
cd "$(dirname "$0")/.."
CONVERT=${CONVERT:-/usr/bin/convert}
FONT=${FONT:-/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf}
CJK_FONT=${CJK_FONT:-/usr/share/fonts/truetype/wqy/wqy-microhei.ttc}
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

# A payment-code sample: caption, QR code of a text that says what it is, footnote. The font has
# no bold face: a thin stroke of the text's own colour makes the headings heavier.
sample() {
  local file=$1 title=$2 colour=$3
  qrencode -l L -s 8 -m 2 -o "$work/qr.png" \
    "Vexo 示例捐助码（$title）。这不是收款账户。"
  "$CONVERT" -size 350x420 xc:white \
    -fill "$colour" -draw 'rectangle 0,0 349,64' \
    -font "$CJK_FONT" \
    -fill white -stroke white -strokewidth 0.8 -pointsize 28 -gravity north \
    -annotate +0+13 "$title（示例）" \
    \( "$work/qr.png" -resize 260x260 \) -gravity center -geometry +0+4 -composite \
    -fill '#c9302c' -stroke '#c9302c' -strokewidth 0.6 -pointsize 21 -gravity south \
    -annotate +0+34 '仅为示例' \
    -fill '#777777' -stroke none -pointsize 14 -annotate +0+12 '并非真实的收款码' \
    -strip "$file"
}
sample "$out/alipayqr.png" '支付宝' '#1677ff'
sample "$out/wechatqr.png" '微信支付' '#07c160'

"$CONVERT" "$out/logo.ico" -format '%f %wx%h\n' info:
"$CONVERT" "$out/alipayqr.png" "$out/wechatqr.png" -format '%f %wx%h\n' info:
