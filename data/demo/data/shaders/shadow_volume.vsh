; The shadow volume of a rigid model from its edge geometry: every corner
; carries its triangle's face normal, and the corners of triangles turned
; away from the light go to infinity, which opens the degenerate quads
; along the silhouette into the volume's sides. Constants and stencil
; states: stencil_states.txt.
vs_2_0
def c9, 1, 0, 0, 0
dcl_position v0
dcl_normal v1
mov r0.xyz, v0
mov r0.w, c9.x
dp4 r1.x, r0, c0
dp4 r1.y, r0, c1
dp4 r1.z, r0, c2
; the face normal in world space
dp3 r3.x, v1, c0
dp3 r3.y, v1, c1
dp3 r3.z, v1, c2
; turned away when the normal points along the ray from the light
add r2.xyz, r1, -c8
dp3 r2.w, r3, r2
slt r4.x, c9.y, r2.w
; turned away: (p - L, 0) at infinity; otherwise (p, 1)
mad r1.xyz, r4.x, -c8, r1
add r1.w, c9.x, -r4.x
dp4 oPos.x, r1, c4
dp4 oPos.y, r1, c5
dp4 oPos.z, r1, c6
dp4 oPos.w, r1, c7
